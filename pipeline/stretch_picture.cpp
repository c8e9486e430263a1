/*
 * Resizes a picture to an exact width and height with the platform's 4-channel, 8-bit scaler. It
 * returns none instead of throwing when the size is not positive, when the result would exceed the
 * pixel-buffer limit, or when the scaler fails.
 */
#include "pipeline/stretch_picture.h"

#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/resample.h"

namespace tavik::pipeline {

std::optional<platform::Image> stretchPicture(const platform::Image& picture, int width, int height) {
  // A picture already at that size is returned as it is, without repacking.
  if (picture.width() == width && picture.height() == height) return picture;
  if (width <= 0 || height <= 0 ||
      int64_t(width) * int64_t(height) * 4 > int64_t(platform::kPixelBufferMaxBytes))
    return std::nullopt;
  const std::vector<uint8_t> source = picture.packedRGBA8();
  std::vector<uint8_t> target(size_t(width) * size_t(height) * 4);
  // Both buffers are tightly packed, so each row stride is width x 4 bytes.
  if (platform::scale4x8(source.data(), picture.width(), picture.height(), size_t(picture.width()) * 4,
                         target.data(), width, height, size_t(width) * 4) != platform::kScaleOk)
    return std::nullopt;
  return platform::Image::rgba8(width, height, std::move(target));
}

}  // namespace tavik::pipeline
