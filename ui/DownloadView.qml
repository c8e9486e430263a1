import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Tavik

// The first-launch overlay: a veil over a blurred copy of the screen beneath, a spinner whose
// first showing starts the installation, and the flow's message.
Item {
    id: root

    // What lies beneath; its blurred copy is the translucent material.
    property Item backdrop
    property alias currentMode: viewModel.currentMode
    property alias message: viewModel.message
    property alias count: viewModel.count
    property alias ram: viewModel.ram
    readonly property DownloadViewModel viewModel: DownloadViewModel { id: viewModel }

    ShaderEffectSource {
        id: material
        anchors.fill: parent
        sourceItem: root.backdrop
        visible: false
    }
    FastBlur {
        anchors.fill: parent
        source: material
        radius: 48
    }

    Rectangle {
        id: veil
        objectName: "veil"
        anchors.fill: parent
        color: root.viewModel.currentMode === DownloadViewModel.Dark ? "black" : "white"
        opacity: 0.5
    }

    // Clicks, wheels and hovering stop here.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: (wheel) => wheel.accepted = true
    }

    ColumnLayout {
        id: progressStack
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        spacing: Defaults.spacing

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
            Component.onCompleted: root.viewModel.downloadTaskAction()
        }
        Text {
            objectName: "downloadMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: root.width
            padding: Defaults.padding
            text: root.viewModel.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: root.palette.windowText
        }
    }
}
