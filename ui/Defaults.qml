pragma Singleton
import QtQuick

// The platform's default spacing between and around views, and its default padding.
QtObject {
    readonly property int spacing: 8
    readonly property int padding: 16
    // The panel's rounded corners.
    readonly property int cornerRadius: 24
}
