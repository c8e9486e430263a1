#pragma once
// Grabs a window a while after its first frame, writes it as PNG and quits the application:
// how scripts and tests see what the window shows.

#include <QObject>
#include <QString>

class QQuickWindow;

namespace tavik::ui {

class WindowScreenshot : public QObject {
 public:
  // Quits with 0 once `file` is written, 1 when it cannot be.
  WindowScreenshot(QQuickWindow& window, QString file, int afterMs);

 private:
  void grab();

  QQuickWindow& window_;
  QString file_;
  int afterMs_;
  bool armed_ = false;
};

}  // namespace tavik::ui
