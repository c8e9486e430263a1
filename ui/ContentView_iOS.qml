import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavik

// The main screen: the picture panel with the stage, the progress and Start/Stop above, the
// settings below.
Pane {
    id: root
    padding: 0

    readonly property ContentView_iOSModel viewModel: ContentView_iOSModel {}

    ColumnLayout {
        anchors.fill: parent
        spacing: Defaults.spacing

        ColumnLayout {
            id: imageSection
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: Defaults.spacing
            Layout.leftMargin: Defaults.spacing
            Layout.rightMargin: Defaults.spacing
            spacing: 0

            DiffusionImageView {
                id: panel
                objectName: "panel"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: Defaults.spacing
            }
            Label {
                objectName: "stage"
                Layout.fillWidth: true
                Layout.leftMargin: Defaults.spacing
                Layout.rightMargin: Defaults.spacing
                Layout.bottomMargin: Defaults.spacing
                horizontalAlignment: Text.AlignHCenter
                text: root.viewModel.stage
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
            ProgressBar {
                objectName: "progressBar"
                Layout.fillWidth: true
                Layout.margins: Defaults.spacing
                visible: root.viewModel.isRunning
                from: 0
                to: 1
                value: root.viewModel.progress
            }
            Button {
                objectName: "startStop"
                Layout.alignment: Qt.AlignHCenter
                text: root.viewModel.buttonLabel
                enabled: root.viewModel.buttonEnabled
                onClicked: root.viewModel.startOrStop()
            }
        }

        Rectangle {
            objectName: "divider"
            Layout.fillWidth: true
            implicitHeight: 1
            color: root.palette.mid
        }

        ColumnLayout {
            id: settingsSection
            Layout.fillWidth: true
            spacing: 0

            TextField {
                objectName: "promptField"
                Layout.fillWidth: true
                Layout.margins: Defaults.spacing
                placeholderText: "What you want"
                text: root.viewModel.prompt
                onTextEdited: root.viewModel.prompt = text
            }
            TextField {
                objectName: "antiPromptField"
                Layout.fillWidth: true
                Layout.margins: Defaults.spacing
                placeholderText: "What you don't want"
                text: root.viewModel.antiPrompt
                onTextEdited: root.viewModel.antiPrompt = text
            }
            RowLayout {
                id: stepsRow
                Layout.fillWidth: true
                Layout.margins: Defaults.spacing
                Label {
                    objectName: "stepsLabel"
                    text: root.viewModel.stepsLabel
                }
                Slider {
                    objectName: "stepsSlider"
                    Layout.fillWidth: true
                    from: 1
                    to: 150
                    stepSize: 0
                    value: root.viewModel.steps
                    onMoved: root.viewModel.steps = value
                }
            }
            RowLayout {
                id: guidanceRow
                Layout.fillWidth: true
                Layout.margins: Defaults.spacing
                Label {
                    objectName: "guidanceLabel"
                    text: root.viewModel.guidanceLabel
                }
                Slider {
                    objectName: "guidanceSlider"
                    Layout.fillWidth: true
                    from: 1
                    to: 20
                    stepSize: 0
                    value: root.viewModel.guidance
                    onMoved: root.viewModel.guidance = value
                }
            }
            Switch {
                objectName: "nsfwSwitch"
                Layout.margins: Defaults.spacing
                text: "Allow NSFW"
                checked: root.viewModel.isNSFW
                onToggled: root.viewModel.isNSFW = checked
            }
        }
    }
}
