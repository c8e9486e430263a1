#pragma once
// The model object as Qt sees it: a copy of each published field, told on the main actor before
// the model stores it, with a NOTIFY signal per field. The views read these copies only, so they
// always see the value just announced. Pictures stay in their shared bytes.

#include <QImage>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/published.h"
#include "platform/image.h"

namespace tavik::pipeline {
class Tavik;
struct GenerationRequest;
}  // namespace tavik::pipeline

namespace tavik::ui {

class TavikBridge : public QObject {
  Q_OBJECT

 public:
  // Observes `tavik` until destroyed; call on the main actor's thread.
  explicit TavikBridge(pipeline::Tavik& tavik, QObject* parent = nullptr);
  ~TavikBridge() override;

  // The bridge the view models use; the application and the tests set it before loading views.
  static TavikBridge* current();
  static void setCurrent(TavikBridge* bridge);

  pipeline::Tavik& tavik() { return tavik_; }

  const std::optional<platform::Image>& image() const { return image_; }
  double progress() const { return progress_; }
  const QString& stage() const { return stage_; }
  bool isRunning() const { return isRunning_; }
  const std::optional<platform::Image>& inputImage() const { return inputImage_; }
  bool doesModelExist() const { return doesModelExist_; }
  // A generation is under way on the pipeline, also after a Stop.
  bool busy() const { return busy_; }

  // The pictures for the image provider, which may ask from another thread.
  QImage picture() const;
  QImage inputPicture() const;
  // Changes with every new picture, so an Image item reloads.
  QUrl imageSource() const;
  QUrl inputImageSource() const;

  // How many times the input picture was cleared (by the end of a generation): an import that
  // began before a clear is stale.
  uint64_t inputClears() const { return inputClears_; }

  // Stop: clears the running flag only.
  void stop();
  // Hands a request to the model object; the generation runs on its own worker.
  void generate(pipeline::GenerationRequest request);
  void setInputImage(platform::Image picture);
  // The download flow's completion, on the main actor.
  void setDoesModelExist(bool exists);
  // Ends a running generation within a step and waits for it, serving the main actor meanwhile.
  void shutdown();

 signals:
  void imageChanged();
  void progressChanged();
  void stageChanged();
  void isRunningChanged();
  void inputImageChanged();
  void doesModelExistChanged();
  void busyChanged();

 private:
  void observeFields();
  // Swaps the picture the provider hands out, under its lock.
  void showPicture(QImage& shown, const std::optional<platform::Image>& next);

  pipeline::Tavik& tavik_;
  std::optional<platform::Image> image_;
  double progress_ = 0;
  QString stage_;
  bool isRunning_ = false;
  std::optional<platform::Image> inputImage_;
  bool doesModelExist_ = false;
  bool busy_ = false;
  uint64_t imageRevision_ = 0;
  uint64_t inputRevision_ = 0;
  uint64_t inputClears_ = 0;

  mutable QMutex picturesLock_;
  QImage picture_;
  QImage inputPicture_;

  std::vector<pipeline::Subscription> subscriptions_;
};

}  // namespace tavik::ui
