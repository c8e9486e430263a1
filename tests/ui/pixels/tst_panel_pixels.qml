import QtQuick
import QtTest
import Tavik

// What the panel draws, read back from the window: run where shader effects render (a real
// OpenGL, here Mesa's software one under a virtual X server).
TestCase {
    id: testCase
    name: "PanelPixels"
    width: 420
    height: 420
    visible: true
    when: windowShown

    Rectangle {
        id: backdrop
        anchors.fill: parent
        color: "#20c040"
    }

    Component {
        id: panelView
        DiffusionImageView { width: 400; height: 400 }
    }

    function init() {
        script.reset()
        script.setModelExists(true)
    }

    function near(pixel, r, g, b, tolerance) {
        return Math.abs(pixel.r * 255 - r) <= tolerance && Math.abs(pixel.g * 255 - g) <= tolerance
            && Math.abs(pixel.b * 255 - b) <= tolerance
    }

    // Variance of the red channel over the middle half of the panel, in 8-bit units squared.
    function middleVariance(image) {
        let sum = 0, squares = 0, count = 0
        for (let y = 100; y < 300; y += 3) {
            for (let x = 100; x < 300; x += 3) {
                const red = image.pixel(x, y).r * 255
                sum += red; squares += red * red; ++count
            }
        }
        const mean = sum / count
        return squares / count - mean * mean
    }

    function settledPanel(kind, progress) {
        script.publish(kind, progress, "")
        const panel = createTemporaryObject(panelView, testCase)
        tryVerify(() => Math.abs(panel.shownBlurRadius - panel.viewModel.blurRadius) < 0.001, 3000)
        waitForRendering(panel)
        wait(100)
        return panel
    }

    function test_finishedPictureShowsItsColoursAndTheBackdropInTheCorners() {
        const panel = settledPanel("halves", 1)
        const image = grabImage(panel)
        // Red on the left half, blue on the right, meeting at the centre.
        verify(near(image.pixel(190, 200), 255, 0, 0, 8), "red left of the centre: " + image.pixel(190, 200))
        verify(near(image.pixel(210, 200), 0, 0, 255, 8), "blue right of the centre: " + image.pixel(210, 200))
        // The frame starts at the default spacing; its corners are cut round.
        for (const [x, y] of [[10, 10], [389, 10], [10, 389], [389, 389]]) {
            verify(near(image.pixel(x, y), 0x20, 0xc0, 0x40, 8), "backdrop at " + x + "," + y)
        }
        verify(near(image.pixel(30, 200), 255, 0, 0, 8), "the edge itself is not cut")
    }

    function test_earlyPreviewIsBlurredFarBelowThePicturesVariance() {
        const finished = settledPanel("checker", 1)
        const sharp = middleVariance(grabImage(finished))
        finished.destroy()
        const blurred = middleVariance(grabImage(settledPanel("checker", 0.1)))
        verify(sharp > 10000, "the checkerboard itself varies: " + sharp)
        verify(blurred < sharp / 20, "blurred " + blurred + " against " + sharp)
    }
}
