#pragma once
// Scaling of 4-channel 8-bit pixels. Every channel is treated alike, so RGBA and BGRA pictures
// keep their channel order; alpha is not premultiplied.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/pixel_buffer.h"

namespace tavik::platform {

// Results of scale4x8; 0 is success.
enum ScaleError : int {
  kScaleOk = 0,
  kScaleInvalidSize = -21,    // an empty side, or rows shorter than their pixels
  kScaleInvalidPointer = -22, // no source or target bytes
  kScaleFailed = -23,         // the resampler gave up (its scratch memory, for one)
};

// Fills the target with the source resampled to the target's size: the same size copies the
// pixels exactly; other sizes use Catmull-Rom when enlarging and Mitchell when shrinking, the
// edges clamped.
int scale4x8(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow,
             uint8_t* target, int targetWidth, int targetHeight, size_t targetBytesPerRow);

// A new buffer of exactly width x height with rows of 4 x width bytes and the source's format,
// holding the source resampled; none for an empty or too large size, a source without pixels or
// a failed scale. The source's read lock is taken and given back.
std::optional<PixelBuffer> resizePixelBuffer(PixelBuffer& source, int64_t width, int64_t height);

}  // namespace tavik::platform
