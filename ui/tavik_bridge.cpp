/*
 * Mirrors each published field of the model object into a member that the views read. The
 * constructor seeds every copy, and an observer per field then updates it and emits the matching
 * NOTIFY signal. Picture fields also replace a QImage under a lock for the image provider and bump
 * a revision counter, so the source URL changes. Commands from the views pass straight to the
 * model object, and one bridge at a time is registered through an atomic pointer.
 */
#include "ui/tavik_bridge.h"

#include <QMutexLocker>
#include <atomic>

#include "pipeline/tavik.h"
#include "platform/main_actor.h"
#include "ui/qt_pictures.h"

namespace tavik::ui {
namespace {

// Set by setCurrent. The destructor clears it only when it still points at that bridge.
std::atomic<TavikBridge*> currentBridge{nullptr};

QUrl pictureUrl(const char* field, uint64_t revision) {
  return QUrl(QStringLiteral("image://tavik/%1/%2").arg(QLatin1String(field)).arg(revision));
}

}  // namespace

TavikBridge::TavikBridge(pipeline::Tavik& tavik, QObject* parent)
    : QObject(parent), tavik_(tavik) {
  // Seeds the copies from the model's present values so the views have them before any change
  // arrives.
  image_ = tavik_.image.value();
  progress_ = tavik_.progress.value();
  stage_ = QString::fromStdString(tavik_.stage.value());
  isRunning_ = tavik_.isRunning.value();
  inputImage_ = tavik_.inputImage.value();
  doesModelExist_ = tavik_.doesModelExist.value();
  busy_ = tavik_.busy.value();
  showPicture(picture_, image_);
  showPicture(inputPicture_, inputImage_);
  // Observers are registered only after every copy and picture is seeded.
  observeFields();
}

TavikBridge::~TavikBridge() {
  // Drops the subscriptions before the rest of the bridge is torn down.
  subscriptions_.clear();
  TavikBridge* self = this;
  // A newer bridge set as current in the meantime stays in place.
  currentBridge.compare_exchange_strong(self, nullptr);
}

TavikBridge* TavikBridge::current() { return currentBridge.load(); }
void TavikBridge::setCurrent(TavikBridge* bridge) { currentBridge.store(bridge); }

void TavikBridge::observeFields() {
  // Each observer runs on the main actor, told the new value before the model stores it.
  subscriptions_.push_back(tavik_.image.observe([this](const std::optional<platform::Image>& next) {
    // The provider's picture is replaced before the revision moves, so the URL announced by the
    // signal already finds it.
    showPicture(picture_, next);
    image_ = next;
    ++imageRevision_;
    emit imageChanged();
  }));
  subscriptions_.push_back(tavik_.progress.observe([this](const double& next) {
    progress_ = next;
    emit progressChanged();
  }));
  subscriptions_.push_back(tavik_.stage.observe([this](const std::string& next) {
    stage_ = QString::fromStdString(next);
    emit stageChanged();
  }));
  subscriptions_.push_back(tavik_.isRunning.observe([this](const bool& next) {
    isRunning_ = next;
    emit isRunningChanged();
  }));
  subscriptions_.push_back(
      tavik_.inputImage.observe([this](const std::optional<platform::Image>& next) {
        showPicture(inputPicture_, next);
        // An empty value counts as a clear, so an import can compare inputClears from before and
        // after.
        if (!next) ++inputClears_;
        inputImage_ = next;
        ++inputRevision_;
        emit inputImageChanged();
      }));
  subscriptions_.push_back(tavik_.doesModelExist.observe([this](const bool& next) {
    doesModelExist_ = next;
    emit doesModelExistChanged();
  }));
  subscriptions_.push_back(tavik_.busy.observe([this](const bool& next) {
    busy_ = next;
    emit busyChanged();
  }));
}

void TavikBridge::showPicture(QImage& shown, const std::optional<platform::Image>& next) {
  // Converts outside the lock, so a reader on another thread waits only for the move.
  QImage picture = next ? qtPicture(*next) : QImage();
  QMutexLocker lock(&picturesLock_);
  shown = std::move(picture);
}

QImage TavikBridge::picture() const {
  QMutexLocker lock(&picturesLock_);
  return picture_;
}

QImage TavikBridge::inputPicture() const {
  QMutexLocker lock(&picturesLock_);
  return inputPicture_;
}

QUrl TavikBridge::imageSource() const {
  return image_ ? pictureUrl("image", imageRevision_) : QUrl();
}

QUrl TavikBridge::inputImageSource() const {
  return inputImage_ ? pictureUrl("inputImage", inputRevision_) : QUrl();
}

void TavikBridge::stop() { tavik_.setIsRunning(false); }

void TavikBridge::generate(pipeline::GenerationRequest request) {
  // The end shows as busy turning false; a refusal (still busy) publishes nothing.
  (void)tavik_.generate(std::move(request));
}

void TavikBridge::setInputImage(platform::Image picture) {
  tavik_.setInputImage(std::move(picture));
}

void TavikBridge::setDoesModelExist(bool exists) { tavik_.setDoesModelExist(exists); }

void TavikBridge::shutdown() { tavik_.shutdown(); }

}  // namespace tavik::ui
