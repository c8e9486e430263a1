/*
 * Pure functions deciding the Start/Stop button's action, label and enabled state from the running
 * flag, the busy flag and the stage text.
 */
#include "ui/logic/start_or_stop.h"

namespace tavik::ui {

ButtonAction startOrStopAction(bool isRunning, bool busy, std::string_view stage) {
  if (isRunning) {
    // A Stop counts only while the stage text contains "iteration"; other running stages ignore
    // the press.
    return stage.find("iteration") != std::string_view::npos ? ButtonAction::Stop
                                                              : ButtonAction::Nothing;
  }
  return busy ? ButtonAction::Nothing : ButtonAction::Start;
}

const char* buttonLabel(bool isRunning) { return isRunning ? "Stop" : "Start"; }

bool buttonEnabled(bool isRunning, bool busy) { return isRunning || !busy; }

}  // namespace tavik::ui
