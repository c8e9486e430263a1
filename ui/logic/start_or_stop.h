#pragma once
// What the main screen's Start/Stop button does, decided from the published state alone.

#include <string_view>

namespace tavik::ui {

enum class ButtonAction {
  Nothing,  // a Stop outside the denoising loop's iteration reports, or a Start while busy
  Stop,     // clear the running flag; the generation itself goes on to its end
  Start,    // compose a request and start a generation
};

// `busy`: a generation is still under way on the pipeline, even one already stopped. A Start
// then waits (the button is disabled), so two generations never overlap.
ButtonAction startOrStopAction(bool isRunning, bool busy, std::string_view stage);

// The label reads "Stop" while running and "Start" otherwise.
const char* buttonLabel(bool isRunning);
// Enabled, except for a Start while a stopped generation still runs.
bool buttonEnabled(bool isRunning, bool busy);

}  // namespace tavik::ui
