#pragma once
// A picture in memory: size, row length, pixel layout and shared immutable bytes. Copies are
// cheap and share the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavik::platform {

// Where the alpha component sits in a pixel, or which byte a 4-component pixel leaves unused.
enum class AlphaInfo {
  None,       // 3 components: R, G, B
  Last,       // R, G, B, A
  First,      // A, R, G, B
  SkipLast,   // R, G, B, then one ignored component
  SkipFirst,  // one ignored component, then R, G, B
};

struct PixelFormat {
  int bitsPerComponent = 8;  // 8, or 16 (host byte order)
  int components = 4;        // 3 with AlphaInfo::None, else 4
  AlphaInfo alpha = AlphaInfo::Last;

  size_t bytesPerPixel() const { return static_cast<size_t>(components * bitsPerComponent / 8); }
  bool operator==(const PixelFormat&) const = default;

  static PixelFormat rgba8() { return {}; }
  // The format of pictures made from the networks' byte tensors: the fourth byte is ignored.
  static PixelFormat rgbx8() { return {8, 4, AlphaInfo::SkipLast}; }
};

class Image {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  // Throws std::invalid_argument for a format that is not one of the listed combinations, a
  // zero size, rows shorter than the pixels they hold, or fewer bytes than the rows need.
  Image(int width, int height, size_t bytesPerRow, PixelFormat format, Bytes bytes);
  // Packed 8-bit RGBA (bytesPerRow = 4 x width).
  static Image rgba8(int width, int height, std::vector<uint8_t> bytes);

  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  const PixelFormat& format() const { return format_; }
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  const Bytes& sharedBytes() const { return bytes_; }

  // 8-bit R, G, B, A with rows of exactly 4 x width bytes.
  bool isPackedRGBA8() const;
  // The pixels as packed R, G, B, A bytes (4 x width per row): a packed RGBA picture's bytes
  // unchanged; otherwise converted, alpha 255 where the picture has none (or ignores it) and
  // 16-bit components scaled to 8 bits.
  std::vector<uint8_t> packedRGBA8() const;

 private:
  int width_;
  int height_;
  size_t bytesPerRow_;
  PixelFormat format_;
  Bytes bytes_;
};

}  // namespace tavik::platform
