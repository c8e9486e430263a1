import QtQuick
import Tavik

// The root view: the main screen, and over it the download overlay while the model is missing.
Item {
    id: root

    readonly property ContentViewModel viewModel: ContentViewModel {}
    // The colour scheme is dark when the palette's window colour is.
    readonly property bool darkScheme: palette.window.hslLightness < 0.5

    ContentView_iOS {
        id: mainScreen
        anchors.fill: parent
        // Under the overlay neither the mouse nor Tab focus may reach the main screen.
        enabled: root.viewModel.doesModelExist
    }

    Loader {
        id: overlay
        anchors.fill: parent
        active: !root.viewModel.doesModelExist
        // The overlay's values come from this view, which the linter cannot see into a component.
        // qmllint disable unqualified
        sourceComponent: DownloadView {
            backdrop: mainScreen
            currentMode: root.darkScheme ? DownloadViewModel.Dark : DownloadViewModel.Light
            message: root.viewModel.downloadMessage
            count: 0
            ram: root.viewModel.ram
        }
        // qmllint enable unqualified
    }
}
