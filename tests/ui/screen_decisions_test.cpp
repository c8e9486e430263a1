/*
 * Pins the start/stop button and the picture panel's blur as pure functions of the screen's state.
 * The button starts only when nothing runs and nothing is busy. It stops only when the stage text
 * holds the lowercase word "iteration". Its label follows isRunning alone, and it is disabled
 * while a stopped generation is still busy. The blur radius follows 100 (1 - sqrt(progress)), and
 * the blend mode changes to Normal only at completion.
 */
#include <gtest/gtest.h>

#include <string>

#include "ui/logic/picture_blur.h"
#include "ui/logic/start_or_stop.h"

namespace tavik::ui {
namespace {

struct ButtonCase {
  const char* name;
  bool isRunning;
  bool busy;
  const char* stage;
  // action is what pressing the button should do in this state.
  ButtonAction action;
  const char* label;
  bool enabled;
};

class StartStopButton : public testing::TestWithParam<ButtonCase> {};

TEST_P(StartStopButton, ActsOnlyWhereItShould) {
  const ButtonCase& c = GetParam();
  // Stage texts before the first iteration, such as "Decoding...", give Nothing even while
  // running, and so does "Iteration" with a capital.
  EXPECT_EQ(startOrStopAction(c.isRunning, c.busy, c.stage), c.action);
  EXPECT_STREQ(buttonLabel(c.isRunning), c.label);
  // Enabled is false only for the case where the run has stopped but work is still busy.
  EXPECT_EQ(buttonEnabled(c.isRunning, c.busy), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    States, StartStopButton,
    testing::Values(
        ButtonCase{"Idle", false, false, "", ButtonAction::Start, "Start", true},
        ButtonCase{"IdleAfterAResult", false, false, "Done!", ButtonAction::Start, "Start", true},
        ButtonCase{"StartingDiffusion", true, true, "Starting diffusion...", ButtonAction::Nothing,
                   "Stop", true},
        ButtonCase{"FirstStepDecoding", true, true, "Decoding...", ButtonAction::Nothing, "Stop", true},
        ButtonCase{"Iteration", true, true, "3rd iteration (0.85s)", ButtonAction::Stop, "Stop", true},
        ButtonCase{"CapitalIterationIsNoMatch", true, true, "Iteration", ButtonAction::Nothing,
                   "Stop", true},
        ButtonCase{"StoppedButStillRunning", false, true, "4th iteration (0.80s)",
                   ButtonAction::Nothing, "Start", false}),
    [](const testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

struct BlurCase {
  const char* name;
  // progress runs from 0 to 1, and radius is the expected value to two decimals.
  double progress;
  double radius;
  BlendMode mode;
};

class PanelBlur : public testing::TestWithParam<BlurCase> {};

TEST_P(PanelBlur, RadiusFallsWithTheSquareRootOfProgress) {
  // For example, progress 0.05 has square root 0.2236, and 100 (1 - 0.2236) = 77.64; the tolerance
  // of 0.005 covers the table's rounding.
  EXPECT_NEAR(blurRadius(GetParam().progress), GetParam().radius, 0.005);
  // The blend is SourceAtop at every progress below 1 and Normal at 1.
  EXPECT_EQ(blendMode(GetParam().progress), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Progress, PanelBlur,
    testing::Values(BlurCase{"Start", 0, 100, BlendMode::SourceAtop},
                    BlurCase{"Noise", 0.05, 77.64, BlendMode::SourceAtop},
                    BlurCase{"Diffusion", 0.1, 68.38, BlendMode::SourceAtop},
                    BlurCase{"Half", 0.5, 29.29, BlendMode::SourceAtop},
                    BlurCase{"LastSteps", 0.9, 5.13, BlendMode::SourceAtop},
                    BlurCase{"Upscaling", 0.97, 1.51, BlendMode::SourceAtop},
                    BlurCase{"Done", 1, 0, BlendMode::Normal}),
    [](const testing::TestParamInfo<BlurCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::ui
