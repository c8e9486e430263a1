/*
 * Resamples 4-channel 8-bit pixels between two strided buffers: scale4x8 checks its pointers and
 * sizes, copies row by row when the sizes match, and otherwise hands the work to stb_image_resize.
 * resizePixelBuffer holds the source's read lock, allocates a tightly packed block for the new
 * size, scales into it and wraps the block as a PixelBuffer with the source's pixel format.
 */
#include "platform/resample.h"

#include <stb_image_resize.h>

#include <cstring>

namespace tavik::platform {

int scale4x8(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow,
             uint8_t* target, int targetWidth, int targetHeight, size_t targetBytesPerRow) {
  if (source == nullptr || target == nullptr) return kScaleInvalidPointer;
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return kScaleInvalidSize;
  const size_t sourceRow = static_cast<size_t>(sourceWidth) * 4, targetRow = static_cast<size_t>(targetWidth) * 4;
  // Rows may be padded, but never shorter than width x 4 bytes.
  if (sourceBytesPerRow < sourceRow || targetBytesPerRow < targetRow) return kScaleInvalidSize;
  if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
    // The filters are not all interpolating; a copy keeps every byte.
    for (int y = 0; y < sourceHeight; ++y)
      std::memcpy(target + y * targetBytesPerRow, source + y * sourceBytesPerRow, sourceRow);
    return kScaleOk;
  }
  // stb takes row lengths as int.
  if (sourceBytesPerRow > INT32_MAX || targetBytesPerRow > INT32_MAX) return kScaleInvalidSize;
  // Passing no alpha channel and a linear colour space makes stb treat all four channels alike,
  // with no premultiplying and no sRGB conversion.
  const int ok = stbir_resize_uint8_generic(source, sourceWidth, sourceHeight, static_cast<int>(sourceBytesPerRow),
                                            target, targetWidth, targetHeight, static_cast<int>(targetBytesPerRow),
                                            4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
  return ok == 1 ? kScaleOk : kScaleFailed;
}

std::optional<PixelBuffer> resizePixelBuffer(PixelBuffer& source, int64_t width, int64_t height) {
  ReadLock lock(source);
  const uint8_t* pixels = source.baseAddress();
  // Capping width at INT32_MAX / 4 keeps rowBytes within int for scale4x8's row-length check:
  // width 536870911 gives 2147483644 bytes, while one more would overflow.
  if (pixels == nullptr || width <= 0 || height <= 0 || width > INT32_MAX / 4 || height > INT32_MAX) return std::nullopt;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  PixelBuffer::Block block = PixelBuffer::allocateBlock(static_cast<int64_t>(rowBytes), height);
  if (!block) return std::nullopt;
  if (scale4x8(pixels, source.width(), source.height(), source.bytesPerRow(), block.get(), static_cast<int>(width),
               static_cast<int>(height), rowBytes) != kScaleOk)
    return std::nullopt;
  // The block is moved into the new buffer, which then owns it.
  return PixelBuffer::withBytes(width, height, rowBytes, source.pixelFormat(), std::move(block));
}

}  // namespace tavik::platform
