/*
 * Backs the generation screen in QML. The prompt, anti-prompt, steps, guidance and NSFW flag live
 * in settings_; each setter clamps where needed and signals only on a real change. Stage, progress
 * and running state are read from the bridge, and its signals are forwarded. The button's label,
 * enablement and action come from the ui logic functions, and a start is queued so the request is
 * composed from settings_ at the time it runs.
 */
#include "ui/content_view_ios_model.h"

#include <QMetaObject>

#include "ui/logic/screen_labels.h"
#include "ui/logic/start_or_stop.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui {

// Binds to the bridge that is current at construction, so prepareEngine must have set it first.
ContentView_iOSModel::ContentView_iOSModel(QObject* parent)
    : QObject(parent), bridge_(*TavikBridge::current()) {
  connect(&bridge_, &TavikBridge::stageChanged, this, &ContentView_iOSModel::stageChanged);
  connect(&bridge_, &TavikBridge::progressChanged, this, &ContentView_iOSModel::progressChanged);
  connect(&bridge_, &TavikBridge::isRunningChanged, this, &ContentView_iOSModel::isRunningChanged);
  // The button's enablement depends on both the running and the busy state, so either signal
  // re-announces it.
  connect(&bridge_, &TavikBridge::isRunningChanged, this,
          &ContentView_iOSModel::buttonEnabledChanged);
  connect(&bridge_, &TavikBridge::busyChanged, this, &ContentView_iOSModel::buttonEnabledChanged);
}

void ContentView_iOSModel::setPrompt(const QString& prompt) {
  std::string text = prompt.toStdString();
  // Signalling only on a real change keeps QML's two-way bindings from echoing back.
  if (text == settings_.prompt) return;
  settings_.prompt = std::move(text);
  emit promptChanged();
}

void ContentView_iOSModel::setAntiPrompt(const QString& antiPrompt) {
  std::string text = antiPrompt.toStdString();
  if (text == settings_.antiPrompt) return;
  settings_.antiPrompt = std::move(text);
  emit antiPromptChanged();
}

void ContentView_iOSModel::setSteps(double steps) {
  // Out-of-range values are clamped first, so a value above kStepsMax stores kStepsMax.
  steps = std::clamp(steps, kStepsMin, kStepsMax);
  if (steps == settings_.steps) return;
  settings_.steps = steps;
  emit stepsChanged();
}

void ContentView_iOSModel::setGuidance(double guidance) {
  guidance = std::clamp(guidance, kGuidanceMin, kGuidanceMax);
  if (guidance == settings_.guidance) return;
  settings_.guidance = guidance;
  emit guidanceChanged();
}

void ContentView_iOSModel::setIsNSFW(bool isNSFW) {
  if (isNSFW == settings_.isNSFW) return;
  settings_.isNSFW = isNSFW;
  emit isNSFWChanged();
}

QString ContentView_iOSModel::tavPrompt() const {
  // Fixed text from the ui logic, decoded as UTF-8.
  return QString::fromUtf8(ui::tavPrompt.data(), ui::tavPrompt.size());
}

QString ContentView_iOSModel::tavAntiPrompt() const {
  return QString::fromUtf8(ui::tavAntiPrompt.data(), ui::tavAntiPrompt.size());
}

QString ContentView_iOSModel::stepsLabel() const {
  return QString::fromStdString(ui::stepsLabel(settings_.steps));
}

QString ContentView_iOSModel::guidanceLabel() const {
  return QString::fromStdString(ui::guidanceLabel(settings_.guidance));
}

QString ContentView_iOSModel::stage() const { return bridge_.stage(); }
double ContentView_iOSModel::progress() const { return bridge_.progress(); }
bool ContentView_iOSModel::isRunning() const { return bridge_.isRunning(); }

QString ContentView_iOSModel::buttonLabel() const {
  return QString::fromLatin1(ui::buttonLabel(bridge_.isRunning()));
}

bool ContentView_iOSModel::buttonEnabled() const {
  return ui::buttonEnabled(bridge_.isRunning(), bridge_.busy());
}

void ContentView_iOSModel::startOrStop() {
  // The choice also depends on the stage text, which is left to startOrStopAction.
  switch (startOrStopAction(bridge_.isRunning(), bridge_.busy(), bridge_.stage().toStdString())) {
    case ButtonAction::Nothing: return;
    case ButtonAction::Stop: bridge_.stop(); return;
    case ButtonAction::Start:
      // A task of its own on the main thread: the action returns at once, and the request
      // takes the settings as they are when the task runs.
      QMetaObject::invokeMethod(this, &ContentView_iOSModel::startGeneration, Qt::QueuedConnection);
      return;
  }
}

void ContentView_iOSModel::startGeneration() {
  // Each start draws a fresh system seed.
  bridge_.generate(composeRequest(settings_, bridge_.inputImage(), drawSystemSeed()));
}

}  // namespace tavik::ui
