// The PNG reader over arbitrary bytes. Besides crashes and sanitizer findings it checks that a
// picture it accepts is within the limits and that writing it back and reading that again gives
// the same pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/png.h"

using namespace tavik::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PngResult result = decodePng(std::span(data, size));
  if (!result) {
    if (result.error.empty()) std::abort();
    return 0;
  }
  const Image& image = *result.image;
  if (image.width() <= 0 || image.height() <= 0 || uint32_t(image.width()) > kPngMaxSide ||
      uint32_t(image.height()) > kPngMaxSide || !image.isPackedRGBA8() ||
      image.bytes().size() != size_t(image.width()) * size_t(image.height()) * 4)
    std::abort();
  // Round trips only for small pictures, to keep the run fast.
  if (image.bytes().size() <= (size_t{1} << 16)) {
    std::vector<uint8_t> encoded;
    if (!encodePng(image, encoded).empty()) std::abort();
    const PngResult again = decodePng(encoded);
    if (!again || again.image->bytes() != image.bytes()) std::abort();
  }
  return 0;
}
