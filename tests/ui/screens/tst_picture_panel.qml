import QtQuick
import QtQuick.Controls
import QtTest
import Tavik

// The picture panel: a square in every branch and window shape, the blur animating after a
// report, and the picker only from the placeholder.
TestCase {
    id: testCase
    name: "PicturePanel"
    width: 900
    height: 900
    visible: true
    when: windowShown

    Component {
        id: panelView
        DiffusionImageView {}
    }

    function init() {
        script.reset()
        script.setModelExists(true)
    }

    function showBranch(branch) {
        if (branch === "result") script.publish("halves", 1, "Done!")
        else if (branch === "input") script.setInput("wide")
    }

    function test_squareInWideAndTallWindows_data() {
        const rows = []
        for (const branch of ["placeholder", "input", "result"]) {
            rows.push({ tag: branch + " wide", branch: branch, w: 800, h: 300 })
            rows.push({ tag: branch + " tall", branch: branch, w: 300, h: 700 })
        }
        return rows
    }

    function test_squareInWideAndTallWindows(data) {
        showBranch(data.branch)
        const panel = createTemporaryObject(panelView, testCase, { width: data.w, height: data.h })
        const frame = findChild(panel, "frame")
        const side = Math.min(data.w, data.h) - 2 * Defaults.spacing
        compare(frame.width, side)
        compare(frame.height, side)
        const shown = findChild(panel, data.branch)
        verify(shown !== null, data.branch + " shows")
        compare(shown.width, side)
        compare(shown.height, side)
    }

    function test_blurAnimatesOverASecond() {
        script.publish("halves", 0, "Starting diffusion...")
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        compare(panel.shownBlurRadius, 100)
        compare(panel.viewModel.blendMode, DiffusionImageViewModel.SourceAtop)
        script.publish("halves", 0.5, "2nd iteration (0.50s)")
        tryVerify(() => panel.shownBlurRadius < 95 && panel.shownBlurRadius > 35, 900,
                  "between the two radii on the way")
        tryVerify(() => Math.abs(panel.shownBlurRadius - 29.29) < 0.01, 2000, "ends at 29.29")
        script.publish("halves", 1, "Done!")
        tryCompare(panel, "shownBlurRadius", 0, 2000)
        compare(panel.viewModel.blendMode, DiffusionImageViewModel.Normal)
    }

    function test_placeholderTapOpensThePickerAndCancelChangesNothing() {
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        const placeholder = findChild(panel, "placeholder")
        mouseClick(placeholder)
        verify(panel.viewModel.isImporting)
        const picker = findChild(panel, "picker")
        tryVerify(() => picker.visible, 2000, "the picker shows")
        picker.reject()
        tryVerify(() => !panel.viewModel.isImporting, 1000)
        verify(findChild(panel, "placeholder") !== null)
        compare(script.hasInput, false)
        mouseClick(findChild(panel, "placeholder"))
        verify(panel.viewModel.isImporting, "opens again")
        findChild(panel, "picker").reject()
    }

    function test_thePickerListsPngFilesWhateverTheCaseOfTheirEnding() {
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        const picker = findChild(panel, "picker")
        picker.currentFolder = script.folderOfFiles(["a.png", "B.PNG", "c.Png", "d.txt", "e.png.txt"])
        mouseClick(findChild(panel, "placeholder"))
        tryVerify(() => picker.visible, 2000, "the picker shows")
        const list = findChild(panel.Overlay.overlay, "fileDialogListView")
        verify(list !== null, "the dialog's file list")
        tryCompare(list, "count", 3, 2000)
        picker.reject()
        tryVerify(() => !panel.viewModel.isImporting, 1000)
    }

    function test_withAResultNoPickerCanOpen() {
        script.publish("halves", 1, "Done!")
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        compare(findChild(panel, "placeholder"), null)
        compare(findChild(panel, "picker"), null)
        mouseClick(findChild(panel, "result"))
        tryVerify(() => script.albumFiles() === 1, 5000, "one picture saved")
        compare(findChild(panel, "picker"), null)
    }

    function test_aTapOnTheInputPictureSavesNothing() {
        script.setInput("wide")
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        mouseClick(findChild(panel, "input"))
        wait(100)
        compare(script.albumFiles(), 0)
    }

    function test_anImportedPngBecomesTheInputPicture() {
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        const finished = signalSpy.createObject(panel, { target: panel.viewModel, signalName: "importFinished" })
        panel.viewModel.importImage(script.pictureFile("wide"))
        finished.wait(5000)
        compare(finished.signalArguments[0][0], true)
        verify(script.hasInput)
        compare(panel.viewModel.branch, DiffusionImageViewModel.Input)
        verify(findChild(panel, "input") !== null)
    }

    function test_aFileThatIsNoPngLeavesTheInputPictureAsItWas_data() {
        return [{ tag: "no input", input: "none" }, { tag: "an input", input: "wide" }]
    }

    function test_aFileThatIsNoPngLeavesTheInputPictureAsItWas(data) {
        script.setInput(data.input)
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        const before = panel.viewModel.inputImageSource
        const finished = signalSpy.createObject(panel, { target: panel.viewModel, signalName: "importFinished" })
        panel.viewModel.importImage(script.pictureFile("garbage"))
        finished.wait(5000)
        compare(finished.signalArguments[0][0], false)
        compare(panel.viewModel.inputImageSource, before)
        compare(script.hasInput, data.input !== "none")
    }

    function test_anImportOvertakenByAClearOfTheInputPictureIsDropped() {
        const panel = createTemporaryObject(panelView, testCase, { width: 400, height: 400 })
        const finished = signalSpy.createObject(panel, { target: panel.viewModel, signalName: "importFinished" })
        panel.viewModel.importImage(script.pictureFile("wide"))
        // As a generation's end does, before the decoded picture can come back.
        script.setInput("none")
        finished.wait(5000)
        compare(finished.signalArguments[0][0], false)
        verify(!script.hasInput)
        compare(panel.viewModel.branch, DiffusionImageViewModel.Placeholder)
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
