import QtQuick
import QtQuick.Controls

// The application's one window, resizable, holding the root view.
ApplicationWindow {
    id: window
    title: "Tavik"
    width: 520
    height: 900
    visible: true

    ContentView {
        anchors.fill: parent
    }
}
