import QtQuick
import QtTest
import Tavik

// The main screen through a scripted generation: the button's label and enabled state, the
// progress bar, and Stop acting only during the iteration reports.
TestCase {
    id: testCase
    name: "MainScreen"
    width: 480
    height: 800
    visible: true
    when: windowShown

    Component {
        id: mainScreen
        ContentView_iOS { width: testCase.width; height: testCase.height }
    }

    function init() {
        script.reset()
        script.setModelExists(true)
    }

    function cleanup() {
        script.finishGeneration()
        tryVerify(() => !script.busy, 5000)
    }

    function test_scriptedRunWithStopAndTheStoppedRunStillGoing() {
        const screen = createTemporaryObject(mainScreen, testCase)
        const button = findChild(screen, "startStop")
        const bar = findChild(screen, "progressBar")
        compare(button.text, "Start")
        verify(button.enabled)
        verify(!bar.visible)

        mouseClick(button)
        tryCompare(script, "generations", 1)
        tryCompare(button, "text", "Stop")
        verify(bar.visible)

        script.report("none", 0.1, "Starting diffusion...")
        tryCompare(findChild(screen, "stage"), "text", "Starting diffusion...")
        mouseClick(button)
        wait(50)
        compare(button.text, "Stop", "Stop outside the iterations does nothing")

        script.report("halves", 0.3, "2nd iteration (0.50s)")
        tryCompare(findChild(screen, "stage"), "text", "2nd iteration (0.50s)")
        compare(bar.value, 0.3)
        mouseClick(button)
        tryCompare(button, "text", "Start")
        verify(!bar.visible)
        verify(!button.enabled, "no Start while the stopped run goes on")
        mouseClick(button)
        wait(50)
        compare(script.generations, 1)

        script.report("halves", 0.5, "3rd iteration (0.50s)")
        tryCompare(findChild(screen, "stage"), "text", "3rd iteration (0.50s)")
        verify(!bar.visible)
        script.finishGeneration()
        tryVerify(() => button.enabled, 5000)
        compare(button.text, "Start")
        mouseClick(button)
        tryCompare(script, "generations", 2)
    }

    function test_startSendsTheSettingsAsTheyAre() {
        const screen = createTemporaryObject(mainScreen, testCase)
        const field = findChild(screen, "promptField")
        mouseClick(field)
        keyClick(Qt.Key_F)
        keyClick(Qt.Key_O)
        keyClick(Qt.Key_X)
        mouseClick(findChild(screen, "nsfwSwitch"))
        screen.viewModel.steps = 28.9
        screen.viewModel.guidance = 7.5
        compare(findChild(screen, "stepsLabel").text, "Steps: 28")
        compare(findChild(screen, "guidanceLabel").text, "Guidance: 7%")
        mouseClick(findChild(screen, "startStop"))
        tryCompare(script, "generations", 1)
        compare(script.lastPrompt, screen.viewModel.tavPrompt + "fox")
        compare(script.lastAntiPrompt, screen.viewModel.tavAntiPrompt)
        compare(script.lastSteps, 28)
        compare(script.lastGuidance, 7.5)
    }

    // tavik-generate --compose with the same settings and seed sends what Start sent.
    function test_headlessRunEqualsTheStart_data() {
        return [
            { tag: "empty fields", prompt: "", negative: "", nsfw: false, steps: 28, guidance: 11,
              input: false, args: ["--compose", "--prompt", ""] },
            { tag: "texts, nsfw and slider fractions", prompt: "a red fox", negative: "fog", nsfw: true,
              steps: 28.9, guidance: 7.5, input: false,
              args: ["--compose", "--nsfw", "--prompt", "a red fox", "--negative", "fog",
                     "--steps", "28.9", "--guidance", "7.5"] },
            { tag: "lowest steps, highest guidance", prompt: "dusk", negative: "", nsfw: false, steps: 1,
              guidance: 20, input: false,
              args: ["--compose", "--prompt", "dusk", "--steps", "1", "--guidance", "20"] },
            { tag: "highest steps, lowest guidance", prompt: "dusk", negative: "rain", nsfw: false,
              steps: 150, guidance: 1, input: false,
              args: ["--compose", "--prompt", "dusk", "--negative", "rain", "--steps", "150", "--guidance", "1"] },
            { tag: "imported picture", prompt: "a fox", negative: "", nsfw: false, steps: 28, guidance: 11,
              input: true, args: ["--compose", "--prompt", "a fox", "--input", "in.png"] },
        ]
    }

    function test_headlessRunEqualsTheStart(data) {
        const screen = createTemporaryObject(mainScreen, testCase)
        if (data.input) {
            script.setInput("halves")
            tryCompare(script, "hasInput", true)
        }
        screen.viewModel.prompt = data.prompt
        screen.viewModel.antiPrompt = data.negative
        screen.viewModel.isNSFW = data.nsfw
        screen.viewModel.steps = data.steps
        screen.viewModel.guidance = data.guidance
        mouseClick(findChild(screen, "startStop"))
        tryCompare(script, "generations", 1)
        compare(script.lastHadInput, data.input)
        compare(script.differenceFromCommandLine(data.args), "")
        // The request as given, without the screen's texts, is another request.
        verify(script.differenceFromCommandLine(data.args.slice(1).filter(a => a !== "--nsfw")) !== "")
    }
}
