/*
 * Waits for the window's first swapped frame and, afterMs later, grabs the window. It saves the
 * grab as PNG and exits the application with 0 on success or 1 on failure.
 */
#include "ui/window_screenshot.h"

#include <QCoreApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

namespace tavik::ui {

WindowScreenshot::WindowScreenshot(QQuickWindow& window, QString file, int afterMs)
    : QObject(&window), window_(window), file_(std::move(file)), afterMs_(afterMs) {
  connect(&window_, &QQuickWindow::frameSwapped, this, [this] {
    // Only the first frame starts the timer.
    if (armed_) return;
    armed_ = true;
    QTimer::singleShot(afterMs_, this, &WindowScreenshot::grab);
  });
}

void WindowScreenshot::grab() {
  QImage shot = window_.grabWindow();
  // A null grab fails without attempting a save.
  const bool written = !shot.isNull() && shot.save(file_, "PNG");
  if (!written) std::fprintf(stderr, "tavik: cannot write the screenshot %s\n", qPrintable(file_));
  QCoreApplication::exit(written ? 0 : 1);
}

}  // namespace tavik::ui
