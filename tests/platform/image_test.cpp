/*
 * Checks Image construction and conversion. The constructor is expected to throw
 * std::invalid_argument for a bad size, row stride, pixel format or buffer. packedRGBA8 is
 * expected to turn each stored layout into tightly packed 8-bit RGBA. Copies of an Image are
 * expected to share one byte vector. Every buffer is built as a shared const vector through the
 * bytes helper, which matches Image::Bytes.
 */
#include "platform/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tavik::platform {
namespace {

// Wraps a vector in the shared const form Image takes, so each case can build its buffer in one
// expression.
Image::Bytes bytes(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

TEST(Image, RejectsFormatsSizesAndBuffersThatDoNotFit) {
  struct Case {
    const char* what;
    int width, height;
    size_t bytesPerRow;
    PixelFormat format;
    size_t bufferSize;
  };
  // Each case breaks exactly one rule. For example, "rows too short" gives 7 bytes per row where 2
  // pixels of 4 bytes need 8. "buffer too small" gives 15 bytes where 2 rows of 8 need 16.
  const Case cases[] = {
      {"zero width", 0, 2, 8, PixelFormat::rgba8(), 16},
      {"negative height", 2, -1, 8, PixelFormat::rgba8(), 16},
      {"rows too short", 2, 2, 7, PixelFormat::rgba8(), 16},
      {"buffer too small", 2, 2, 8, PixelFormat::rgba8(), 15},
      {"three components with alpha", 2, 2, 6, {8, 3, AlphaInfo::Last}, 12},
      {"four components without alpha", 2, 2, 8, {8, 4, AlphaInfo::None}, 16},
      {"twelve bits", 2, 2, 12, {12, 4, AlphaInfo::Last}, 24},
      {"two components", 2, 2, 4, {8, 2, AlphaInfo::Last}, 8},
  };
  for (const Case& c : cases)
    EXPECT_THROW(Image(c.width, c.height, c.bytesPerRow, c.format, bytes(std::vector<uint8_t>(c.bufferSize))),
                 std::invalid_argument)
        << c.what;
  // A null buffer is refused as well as a short one.
  EXPECT_THROW(Image(1, 1, 4, PixelFormat::rgba8(), nullptr), std::invalid_argument);
  // The last row needs only its pixels, not its padding.
  EXPECT_NO_THROW(Image(2, 2, 10, PixelFormat::rgba8(), bytes(std::vector<uint8_t>(18))));
}

// Lays the values out two bytes each in the machine's own byte order, the way the image reads
// 16-bit samples from memory.
std::vector<uint8_t> sixteenBit(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> out(values.size() * 2);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(Image, PackedRgba8ConvertsEveryLayout) {
  struct Case {
    const char* what;
    PixelFormat format;
    size_t bytesPerRow;
    std::vector<uint8_t> stored;  // one row of two pixels
    std::vector<uint8_t> expected;
  };
  // Layouts with a skipped or missing alpha are expected to come out opaque at 255, and the
  // padding byte 99 in the 9-byte row is dropped. In the 16-bit cases, 65535 maps to 255, 32896 to
  // 128, 257 to 1 and 128 to 0.
  const Case cases[] = {
      {"rgba unchanged", PixelFormat::rgba8(), 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgba with padded rows", PixelFormat::rgba8(), 9, {1, 2, 3, 4, 5, 6, 7, 8, 99}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"argb", {8, 4, AlphaInfo::First}, 8, {4, 1, 2, 3, 8, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgbx becomes opaque", PixelFormat::rgbx8(), 8, {1, 2, 3, 0, 5, 6, 7, 0}, {1, 2, 3, 255, 5, 6, 7, 255}},
      {"xrgb", {8, 4, AlphaInfo::SkipFirst}, 8, {0, 1, 2, 3, 0, 5, 6, 7}, {1, 2, 3, 255, 5, 6, 7, 255}},
      {"rgb", {8, 3, AlphaInfo::None}, 6, {1, 2, 3, 5, 6, 7}, {1, 2, 3, 255, 5, 6, 7, 255}},
      {"rgba16", {16, 4, AlphaInfo::Last}, 16, sixteenBit({0, 65535, 32896, 257, 65535, 0, 128, 65535}),
       {0, 255, 128, 1, 255, 0, 0, 255}},
      {"rgb16", {16, 3, AlphaInfo::None}, 12, sixteenBit({257, 514, 771, 1028, 1285, 1542}),
       {1, 2, 3, 255, 4, 5, 6, 255}},
  };
  for (const Case& c : cases) {
    // Every case is one row of two pixels, so only bytesPerRow and the format vary between cases.
    const Image image(2, 1, c.bytesPerRow, c.format, bytes(c.stored));
    EXPECT_EQ(image.packedRGBA8(), c.expected) << c.what;
  }
}

TEST(Image, CopiesShareTheirBytes) {
  const Image a = Image::rgba8(1, 1, {1, 2, 3, 4});
  const Image b = a;
  // Equal addresses show that the copy shares the vector with the original rather than holding its
  // own.
  EXPECT_EQ(&a.bytes(), &b.bytes());
  // The rgba8 factory yields an image already in the packed RGBA8 layout.
  EXPECT_TRUE(a.isPackedRGBA8());
}

}  // namespace
}  // namespace tavik::platform
