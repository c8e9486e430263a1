/*
 * Links the download overlay's QML properties to an install::DownloadView flow made on the first
 * task call. The flow's callbacks feed the message and part count back into the properties and
 * report the model check to the bridge. Destroying the model resets the flow, which stops it.
 */
#include "ui/download_view_model.h"

#include "install/download_view.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui {


DownloadViewModel::DownloadViewModel(QObject* parent)
    : QObject(parent), bridge_(*TavikBridge::current()) {}

// Resetting the flow here joins its worker before the properties and the bridge reference its
// callbacks use are destroyed.
DownloadViewModel::~DownloadViewModel() { stop(); }

void DownloadViewModel::setCurrentMode(ColorScheme mode) {
  if (mode == currentMode_) return;
  currentMode_ = mode;
  emit currentModeChanged();
}

void DownloadViewModel::setMessage(const QString& message) {
  if (message == message_) return;
  message_ = message;
  emit messageChanged();
}

void DownloadViewModel::setCount(int count) {
  if (count == count_) return;
  count_ = count;
  emit countChanged();
}

void DownloadViewModel::setRam(int ram) {
  if (ram == ram_) return;
  ram_ = ram;
  emit ramChanged();
}

void DownloadViewModel::downloadTaskAction() {
  // An existing flow means the task has already run, so repeated showings of the spinner start
  // nothing.
  if (flow_) return;
  install::DownloadView::Options options;
  // Both run on the main actor, which is this thread's event loop.
  options.onMessage = [this](const std::string& text) {
    setMessage(QString::fromStdString(text));
    setCount(static_cast<int>(flow_->count()));
  };
  options.onModelChecked = [this](bool exists) { bridge_.setDoesModelExist(exists); };
  // The flow starts from the message, count and ram properties as they are now, so QML must set
  // them before calling the task.
  flow_ = std::make_unique<install::DownloadView>(message_.toStdString(), count_,
                                                  static_cast<uint64_t>(ram_), std::move(options));
  flow_->downloadTaskAction();
}

void DownloadViewModel::stop() {
  // The flow's destructor aborts the transfer, cuts the pause short and joins its worker.
  flow_.reset();
}

}  // namespace tavik::ui
