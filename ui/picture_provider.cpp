/*
 * Serves the bridge's pictures to QML: the id's first segment picks the input picture for
 * "inputImage" and the result picture for anything else; the revision after the slash is never
 * read.
 */
#include "ui/picture_provider.h"

#include "ui/tavik_bridge.h"

namespace tavik::ui {

PictureProvider::PictureProvider(TavikBridge& bridge)
    : QQuickImageProvider(QQuickImageProvider::Image), bridge_(bridge) {}

QImage PictureProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString field = id.section('/', 0, 0);
  QImage picture = field == QLatin1String("inputImage") ? bridge_.inputPicture()
                                                         : bridge_.picture();
  if (size) *size = picture.size();
  // Scales only to a valid, different requested size and ignores aspect ratio; a null picture is
  // returned as it is.
  if (requestedSize.isValid() && !picture.isNull() && requestedSize != picture.size()) {
    return picture.scaled(requestedSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return picture;
}

}  // namespace tavik::ui
