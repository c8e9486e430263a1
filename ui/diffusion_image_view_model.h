#pragma once
// The picture panel's state: which branch shows, the blur, and the save and import actions.
// Saving and decoding run on the panel's own workers, which it waits for when it goes.

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <filesystem>

namespace tavik::ui {

class TavikBridge;

class DiffusionImageViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Branch branch READ branch NOTIFY branchChanged)
  Q_PROPERTY(QUrl imageSource READ imageSource NOTIFY imageChanged)
  Q_PROPERTY(QUrl inputImageSource READ inputImageSource NOTIFY inputImageChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(double blurRadius READ blurRadius NOTIFY progressChanged)
  Q_PROPERTY(BlendMode blendMode READ blendMode NOTIFY progressChanged)
  Q_PROPERTY(bool isImporting READ isImporting WRITE setIsImporting NOTIFY isImportingChanged)

 public:
  enum class Branch { Result, Input, Placeholder };
  Q_ENUM(Branch)
  enum class BlendMode { SourceAtop, Normal };
  Q_ENUM(BlendMode)

  explicit DiffusionImageViewModel(QObject* parent = nullptr);
  ~DiffusionImageViewModel() override;

  Branch branch() const;
  QUrl imageSource() const;
  QUrl inputImageSource() const;
  double progress() const;
  double blurRadius() const;
  BlendMode blendMode() const;
  bool isImporting() const { return isImporting_; }
  void setIsImporting(bool importing);

  // Taps on a shown picture save the current picture.
  Q_INVOKABLE void imageTapped();
  // Writes the current picture into the album folder under a new name; nothing when there is
  // none. The outcome is not shown; a failure prints one line on stderr.
  Q_INVOKABLE void saveImage();
  Q_INVOKABLE void placeholderTapped();
  // The picker's choice: decoded off the main thread, then it becomes the input picture, unless
  // it is no readable PNG or a generation cleared the input picture meanwhile.
  Q_INVOKABLE void importImage(const QUrl& file);
  // The picker closed without a choice (or failed): nothing changes.
  Q_INVOKABLE void importCancelled();

  // Where saved pictures go: <Pictures>/Tavik.
  static std::filesystem::path albumFolder();

  // Waits until every save and import begun so far has finished (tests, shutdown).
  void waitForWork();

 signals:
  void branchChanged();
  void imageChanged();
  void inputImageChanged();
  void progressChanged();
  void isImportingChanged();
  // An import ended: `accepted` when its picture became the input picture.
  void importFinished(bool accepted);
  // A save ended: the file written, or empty when it failed.
  void saveFinished(const QString& file);

 private:
  TavikBridge& bridge_;
  bool isImporting_ = false;
  // Last, so it is the first to go: its destructor waits for the workers.
  QThreadPool workers_;
};

}  // namespace tavik::ui
