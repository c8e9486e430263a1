/*
 * Checks and converts pictures in memory. The constructor rejects any format, size or byte count
 * that packedRGBA8 could not read within the shared bytes, so the conversion indexes them without
 * further checks. packedRGBA8 copies packed 8-bit RGBA directly. Any other layout is walked row by
 * row using bytesPerRow, with the R, G, B and alpha positions taken from AlphaInfo and 16-bit
 * components scaled by component8.
 */
#include "platform/image.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tavik::platform {
namespace {

// Each depth accepts 3 components only without alpha, or 4 components with any other AlphaInfo,
// the skip forms included.
bool validFormat(const PixelFormat& f) {
  if (f.bitsPerComponent != 8 && f.bitsPerComponent != 16) return false;
  if (f.components == 3) return f.alpha == AlphaInfo::None;
  if (f.components == 4) return f.alpha != AlphaInfo::None;
  return false;
}

// Component c of the pixel at `p`, scaled to 8 bits.
uint8_t component8(const uint8_t* p, int c, int bits) {
  if (bits == 8) return p[c];
  uint16_t v;
  // memcpy reads the 16-bit value in host order even when p + 2c is not aligned.
  std::memcpy(&v, p + 2 * c, 2);
  // Rounds to nearest: 65535 gives 255, 32896 gives (32896*255 + 32767) / 65535 = 128, and 128
  // gives 0.
  return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

}  // namespace

Image::Image(int width, int height, size_t bytesPerRow, PixelFormat format, Bytes bytes)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), format_(format),
      bytes_(std::move(bytes)) {
  if (!validFormat(format_))
    throw std::invalid_argument("image: unsupported pixel format (" +
                                std::to_string(format_.bitsPerComponent) + " bits, " +
                                std::to_string(format_.components) + " components)");
  if (width_ <= 0 || height_ <= 0)
    throw std::invalid_argument("image: size " + std::to_string(width_) + "x" +
                                std::to_string(height_) + " is empty");
  // The bytes that the pixels of one row take. Padding after them is allowed.
  const size_t rowNeed = static_cast<size_t>(width_) * format_.bytesPerPixel();
  if (bytesPerRow_ < rowNeed)
    throw std::invalid_argument("image: " + std::to_string(bytesPerRow_) +
                                " bytes per row cannot hold " + std::to_string(width_) +
                                " pixels of " + std::to_string(format_.bytesPerPixel()) + " bytes");
  // The last row needs only its pixels, not its padding. For example, 10x3 RGBA with 48-byte rows
  // needs 48*2 + 40 = 136 bytes. height_ is at least 1 here, so height_ - 1 cannot wrap.
  const size_t need = bytesPerRow_ * static_cast<size_t>(height_ - 1) + rowNeed;
  // A null pointer counts as zero bytes and fails the check, so bytes_ is non-null in every
  // constructed Image.
  const size_t have = bytes_ ? bytes_->size() : 0;
  if (have < need)
    throw std::invalid_argument("image: " + std::to_string(width_) + "x" +
                                std::to_string(height_) + " needs " + std::to_string(need) +
                                " bytes, got " + std::to_string(have));
}

Image Image::rgba8(int width, int height, std::vector<uint8_t> bytes) {
  // The constructor still checks that the vector holds width x height x 4 bytes.
  return Image(width, height, static_cast<size_t>(width) * 4, PixelFormat::rgba8(),
               std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

bool Image::isPackedRGBA8() const {
  return format_.bitsPerComponent == 8 && format_.components == 4 &&
         format_.alpha == AlphaInfo::Last &&
         bytesPerRow_ == static_cast<size_t>(width_) * 4;
}

std::vector<uint8_t> Image::packedRGBA8() const {
  const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
  std::vector<uint8_t> out(w * h * 4);
  if (isPackedRGBA8()) {
    // In the packed layout, the first w*h*4 source bytes are already the output in order.
    std::memcpy(out.data(), bytes_->data(), out.size());
    return out;
  }
  const int bits = format_.bitsPerComponent;
  const size_t pixelBytes = format_.bytesPerPixel();
  // Source component index of R, G, B and A (-1: none, alpha becomes opaque).
  int r = 0, a = -1;
  // Green and blue follow red at r+1 and r+2. First and SkipFirst shift all three past the leading
  // component.
  switch (format_.alpha) {
    case AlphaInfo::None: case AlphaInfo::SkipLast: break;
    case AlphaInfo::Last: a = 3; break;
    case AlphaInfo::First: r = 1; a = 0; break;
    case AlphaInfo::SkipFirst: r = 1; break;
  }
  for (size_t y = 0; y < h; ++y) {
    // Rows are located by bytesPerRow, so padding is skipped. Pixels within a row are located by
    // pixelBytes, which is 6 or 8 for 16-bit formats.
    const uint8_t* row = bytes_->data() + y * bytesPerRow_;
    uint8_t* dst = out.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * pixelBytes;
      dst[4 * x + 0] = component8(p, r, bits);
      dst[4 * x + 1] = component8(p, r + 1, bits);
      dst[4 * x + 2] = component8(p, r + 2, bits);
      dst[4 * x + 3] = a < 0 ? 255 : component8(p, a, bits);
    }
  }
  return out;
}

}  // namespace tavik::platform
