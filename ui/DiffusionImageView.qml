import QtQuick
import QtQuick.Dialogs
import Tavik

// The picture panel: the current picture (blurred while unfinished), else the imported input
// picture, else a grey placeholder that opens a PNG picker. Always the largest square that fits.
Item {
    id: root

    readonly property DiffusionImageViewModel viewModel: DiffusionImageViewModel {}
    readonly property real side: Math.max(0, Math.min(width, height) - 2 * Defaults.spacing)
    // The blur follows the progress linearly over a second.
    property real shownBlurRadius: viewModel.blurRadius
    Behavior on shownBlurRadius {
        NumberAnimation { duration: 1000; easing.type: Easing.Linear }
    }

    Item {
        id: frame
        objectName: "frame"
        anchors.centerIn: parent
        width: root.side
        height: root.side

        Loader {
            id: branch
            anchors.fill: parent
            sourceComponent: root.viewModel.branch === DiffusionImageViewModel.Result ? resultBranch
                           : root.viewModel.branch === DiffusionImageViewModel.Input ? inputBranch
                           : placeholderBranch
        }
    }

    // The branches read this view's model; the linter cannot see into components.
    // qmllint disable unqualified
    Component {
        id: resultBranch
        PanelPicture {
            objectName: "result"
            source: root.viewModel.imageSource
            blurRadius: root.shownBlurRadius
            TapHandler { onTapped: root.viewModel.imageTapped() }
        }
    }

    Component {
        id: inputBranch
        PanelPicture {
            objectName: "input"
            source: root.viewModel.inputImageSource
            TapHandler { onTapped: root.viewModel.imageTapped() }
        }
    }

    Component {
        id: placeholderBranch
        Rectangle {
            objectName: "placeholder"
            radius: Defaults.cornerRadius
            color: root.palette.mid
            TapHandler { onTapped: root.viewModel.placeholderTapped() }

            FileDialog {
                id: picker
                objectName: "picker"
                title: "Import a PNG picture"
                fileMode: FileDialog.OpenFile
                // The file system tells case apart; a picture may end in .PNG or .Png.
                nameFilters: ["PNG pictures (*.[pP][nN][gG])"]
                onAccepted: {
                    root.viewModel.isImporting = false
                    root.viewModel.importImage(selectedFile)
                }
                onRejected: {
                    root.viewModel.isImporting = false
                    root.viewModel.importCancelled()
                }
            }
            Connections {
                target: root.viewModel
                function onIsImportingChanged() {
                    if (root.viewModel.isImporting) picker.open(); else picker.close()
                }
            }
        }
    }
    // qmllint enable unqualified
}
