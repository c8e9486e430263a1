import QtQuick
import Qt5Compat.GraphicalEffects
import Tavik

// A picture stretched into the panel's square, blurred by `blurRadius` points with a transparent
// border, clipped to the panel's rounded rectangle.
Item {
    id: root

    property url source
    property real blurRadius: 0

    // The blur's kernel reaches at most this many pixels; a wider radius blurs a copy scaled down
    // by limit / radius with the full kernel, which looks the same once scaled back up.
    readonly property int kernelLimit: 16
    readonly property real scaleDown: blurRadius > kernelLimit ? kernelLimit / blurRadius : 1
    readonly property bool blurred: blurRadius > 0

    layer.enabled: true
    // The mask takes this item's size; the linter cannot see into the effect's component.
    // qmllint disable unqualified
    layer.effect: OpacityMask {
        maskSource: Rectangle {
            width: root.width
            height: root.height
            radius: Defaults.cornerRadius
        }
    }
    // qmllint enable unqualified

    Image {
        id: picture
        objectName: "picture"
        anchors.fill: parent
        source: root.source
        fillMode: Image.Stretch
        cache: false
        smooth: true
        // Drawn as it is when there is no blur; otherwise only through the blur.
        visible: !root.blurred
    }

    ShaderEffectSource {
        id: scaledCopy
        sourceItem: picture
        width: Math.max(1, Math.round(root.width * root.scaleDown))
        height: Math.max(1, Math.round(root.height * root.scaleDown))
        // The value is whole pixels; Qt.size() only types it as real.
        textureSize: Qt.size(width, height) // qmllint disable type
        smooth: true
        visible: false
        live: true
    }

    GaussianBlur {
        id: blur
        objectName: "blur"
        visible: root.blurred
        width: scaledCopy.width
        height: scaledCopy.height
        source: scaledCopy
        samples: 2 * root.kernelLimit + 1
        radius: root.blurRadius * root.scaleDown
        transparentBorder: true
        transform: Scale {
            xScale: root.width / Math.max(1, blur.width)
            yScale: root.height / Math.max(1, blur.height)
        }
    }
}
