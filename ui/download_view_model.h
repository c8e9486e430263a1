#pragma once
// The download overlay's state: the colour scheme it is drawn in, the message under the
// spinner, the parts installed so far and the memory in whole GiB. Its task runs the
// installation flow on a worker; the flow's end sets doesModelExist on the model object.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace tavik::install {
class DownloadView;
}

namespace tavik::ui {

class TavikBridge;

class DownloadViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ColorScheme currentMode READ currentMode WRITE setCurrentMode NOTIFY currentModeChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)
  Q_PROPERTY(int ram READ ram WRITE setRam NOTIFY ramChanged)

 public:
  enum class ColorScheme { Light, Dark };
  Q_ENUM(ColorScheme)

  explicit DownloadViewModel(QObject* parent = nullptr);
  ~DownloadViewModel() override;

  ColorScheme currentMode() const { return currentMode_; }
  void setCurrentMode(ColorScheme mode);
  QString message() const { return message_; }
  void setMessage(const QString& message);
  int count() const { return count_; }
  void setCount(int count);
  int ram() const { return ram_; }
  void setRam(int ram);

  // The spinner's task, started by its first showing: runs the installation once.
  Q_INVOKABLE void downloadTaskAction();
  // Asks a running flow to stop and waits for it (window closing).
  void stop();

 signals:
  void currentModeChanged();
  void messageChanged();
  void countChanged();
  void ramChanged();

 private:
  TavikBridge& bridge_;
  ColorScheme currentMode_ = ColorScheme::Light;
  QString message_;
  int count_ = 0;
  int ram_ = 0;
  std::unique_ptr<install::DownloadView> flow_;
};

}  // namespace tavik::ui
