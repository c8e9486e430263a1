#pragma once
// Hands the bridge's current pictures to QML Image items as image://tavik/image/<revision> and
// image://tavik/inputImage/<revision>; a new revision makes the item fetch the new picture.

#include <QQuickImageProvider>

namespace tavik::ui {

class TavikBridge;

class PictureProvider : public QQuickImageProvider {
 public:
  explicit PictureProvider(TavikBridge& bridge);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  TavikBridge& bridge_;
};

}  // namespace tavik::ui
