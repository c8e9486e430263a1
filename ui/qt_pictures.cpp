/*
 * Wraps platform images as QImages without copying pixels when their 8-bit layout matches a QImage
 * format, otherwise converts them to packed RGBA first. Either way the QImage keeps the byte
 * buffer alive through a heap-held shared pointer that its cleanup function deletes.
 */
#include "ui/qt_pictures.h"

#include <memory>

namespace tavik::ui {
namespace {

// The QImage format that reads the picture's bytes unchanged, or Invalid.
QImage::Format directFormat(const platform::PixelFormat& format) {
  if (format.bitsPerComponent != 8) return QImage::Format_Invalid;
  switch (format.alpha) {
    case platform::AlphaInfo::Last: return QImage::Format_RGBA8888;
    case platform::AlphaInfo::SkipLast: return QImage::Format_RGBX8888;
    case platform::AlphaInfo::None: return QImage::Format_RGB888;
    // Any other alpha layout returns Invalid and so takes the packed RGBA path.
    default: return QImage::Format_Invalid;
  }
}

QImage overBytes(platform::Image::Bytes bytes, int width, int height, size_t bytesPerRow,
                 QImage::Format format) {
  // This heap copy of the shared pointer keeps the bytes alive until the last QImage sharing them
  // is released and the cleanup deletes it.
  auto* owner = new platform::Image::Bytes(std::move(bytes));
  return QImage(
      (*owner)->data(), width, height, static_cast<qsizetype>(bytesPerRow), format,
      [](void* held) { delete static_cast<platform::Image::Bytes*>(held); }, owner);
}

}  // namespace

QImage qtPicture(const platform::Image& picture) {
  QImage::Format format = directFormat(picture.format());
  if (format != QImage::Format_Invalid) {
    return overBytes(picture.sharedBytes(), picture.width(), picture.height(),
                     picture.bytesPerRow(), format);
  }
  auto packed = std::make_shared<const std::vector<uint8_t>>(picture.packedRGBA8());
  // Packed rows have no padding, so a row is width times 4 bytes; width 512 gives 2048.
  return overBytes(std::move(packed), picture.width(), picture.height(),
                   static_cast<size_t>(picture.width()) * 4, QImage::Format_RGBA8888);
}

}  // namespace tavik::ui
