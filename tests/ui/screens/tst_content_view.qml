import QtQuick
import QtTest
import Tavik

// The root view: the overlay while the model is missing, gone once the flag turns true, and
// nothing beneath it reachable meanwhile.
TestCase {
    id: testCase
    name: "ContentView"
    width: 480
    height: 800
    visible: true
    when: windowShown

    Component {
        id: rootView
        ContentView { width: testCase.width; height: testCase.height }
    }

    function init() {
        script.reset()
    }

    function test_overlayWhileTheModelIsMissingThenGone() {
        script.setModelExists(false)
        const view = createTemporaryObject(rootView, testCase)
        const veil = findChild(view, "veil")
        verify(veil !== null && veil.visible, "the veil shows")
        compare(findChild(view, "downloadMessage").text,
                "Model is downloading, please wait warmly...")
        script.setModelExists(true)
        tryVerify(() => findChild(view, "veil") === null, 1000, "the overlay goes")
        verify(findChild(view, "promptField").enabled)
    }

    function test_withTheModelNoOverlayAtAnyMoment() {
        script.setModelExists(true)
        const view = createTemporaryObject(rootView, testCase)
        compare(findChild(view, "veil"), null)
    }

    function test_clicksAndKeysDoNotReachTheFieldsBeneath() {
        script.setModelExists(false)
        const view = createTemporaryObject(rootView, testCase)
        const field = findChild(view, "promptField")
        const start = findChild(view, "startStop")
        mouseClick(field)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_B)
        compare(field.text, "")
        verify(!field.activeFocus)
        mouseClick(start)
        keyClick(Qt.Key_Space)
        wait(50)
        compare(script.generations, 0)
    }

    Component {
        id: overlayView
        DownloadView { width: testCase.width; height: testCase.height; message: "waiting" }
    }

    function test_veilFollowsTheColourScheme_data() {
        return [{ tag: "dark", mode: DownloadViewModel.Dark, colour: "#000000" },
                { tag: "light", mode: DownloadViewModel.Light, colour: "#ffffff" }]
    }

    function test_veilFollowsTheColourScheme(data) {
        const overlay = createTemporaryObject(overlayView, testCase, { currentMode: data.mode })
        const veil = findChild(overlay, "veil")
        verify(Qt.colorEqual(veil.color, data.colour), "veil " + veil.color)
        compare(veil.opacity, 0.5)
        compare(veil.width, testCase.width)
        compare(veil.height, testCase.height)
    }
}
