/*
 * Tests PixelBuffer allocation, its counted read locks, and resizePixelBuffer together with the
 * scale4x8 routine. filled builds a buffer and writes four bytes per pixel at the buffer's row
 * stride. bytesOf copies the whole block out while a ReadLock holds it. Impossible sizes are
 * expected to give nullopt from both make and resize, leaving no read lock on the source. A resize
 * is expected to keep the format, pack rows to 4 times the width, and keep a constant picture
 * constant.
 */
#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/resample.h"

namespace tavik::platform {
namespace {

// pixel gives the byte for channel c of pixel (x, y). Rows are indexed by bytesPerRow, so any
// padding at a row's end is left untouched.
PixelBuffer filled(int width, int height, PixelBufferFormat format, uint8_t (*pixel)(int x, int y, int c)) {
  std::optional<PixelBuffer> buffer = PixelBuffer::make(width, height, format);
  // Reports a failed make into the running test, since this helper returns a value and cannot use
  // ASSERT.
  EXPECT_TRUE(buffer.has_value());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) buffer->mutableBytes()[y * buffer->bytesPerRow() + 4 * x + c] = pixel(x, y, c);
  return std::move(*buffer);
}

std::vector<uint8_t> bytesOf(PixelBuffer& buffer) {
  // baseAddress is null unless a read lock is held, so the lock must cover the copy.
  ReadLock lock(buffer);
  return {buffer.baseAddress(), buffer.baseAddress() + buffer.byteCount()};
}

TEST(PixelBuffer, PixelsAreReadableOnlyWhileLocked) {
  std::optional<PixelBuffer> buffer = PixelBuffer::make(3, 2, PixelBufferFormat::BGRA8);
  ASSERT_TRUE(buffer);
  // 3 pixels of 4 bytes give 12 bytes per row, with no padding.
  EXPECT_EQ(buffer->bytesPerRow(), 12u);
  EXPECT_EQ(buffer->baseAddress(), nullptr);
  // Locks nest. After two locks and one unlock the address is still set; the second unlock clears
  // it. A third unlock with no lock held throws logic_error.
  buffer->lockReadOnly();
  buffer->lockReadOnly();
  buffer->unlockReadOnly();
  EXPECT_NE(buffer->baseAddress(), nullptr);
  buffer->unlockReadOnly();
  EXPECT_EQ(buffer->baseAddress(), nullptr);
  EXPECT_THROW(buffer->unlockReadOnly(), std::logic_error);
}

struct SizeCase {
  const char* name;
  int64_t width, height;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class ImpossibleSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ImpossibleSize, GivesNoBuffer) {
  const SizeCase& c = GetParam();
  // make takes 64-bit sizes, so the overflowing cases reach its own checks instead of being
  // truncated at the call.
  EXPECT_FALSE(PixelBuffer::make(c.width, c.height, PixelBufferFormat::RGBA8));
  PixelBuffer source = filled(2, 2, PixelBufferFormat::RGBA8, [](int, int, int) -> uint8_t { return 1; });
  EXPECT_FALSE(resizePixelBuffer(source, c.width, c.height));
  // Even a refused resize must leave the source with no read lock held.
  EXPECT_EQ(source.readLocks(), 0);
}

// RowOverflows: 2^62 pixels times 4 bytes passes 2^64. OneByteOverAGiB: 2^28+1 pixels of 4 bytes
// is 2^30+4 bytes. JustOverAGiBInRows: rows of 65536 bytes times 16385 rows is 2^30+65536 bytes.
INSTANTIATE_TEST_SUITE_P(PixelBuffer, ImpossibleSize,
                         ::testing::Values(SizeCase{"ZeroWidth", 0, 4}, SizeCase{"NegativeHeight", 4, -1},
                                           SizeCase{"RowOverflows", int64_t{1} << 62, 1},
                                           SizeCase{"BlockOverflows", int64_t{1} << 31, int64_t{1} << 40},
                                           SizeCase{"OneByteOverAGiB", (int64_t{1} << 28) + 1, 1},
                                           SizeCase{"JustOverAGiBInRows", 16384, 16385}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelBuffer, AGiBExactlyIsAllowedByTheLimit) {
  // The two sizes multiply to 2^30, a GiB exactly, which the limit is expected to accept.
  EXPECT_EQ(PixelBuffer::allocateBlock(int64_t{1} << 15, int64_t{1} << 15).get() != nullptr, true);
}

struct ResizeCase {
  const char* name;
  int fromWidth, fromHeight, toWidth, toHeight;
};
void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class Resize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, MakesRowsOfFourWidthAndKeepsTheFormatAndAConstantPicture) {
  const ResizeCase& c = GetParam();
  // Each channel its own constant: a resampler that mixed channels (or premultiplied alpha) shows.
  PixelBuffer source = filled(c.fromWidth, c.fromHeight, PixelBufferFormat::BGRA8,
                              [](int, int, int ch) -> uint8_t { return uint8_t(40 + 60 * ch); });
  std::optional<PixelBuffer> resized = resizePixelBuffer(source, c.toWidth, c.toHeight);
  ASSERT_TRUE(resized);
  EXPECT_EQ(source.readLocks(), 0);
  EXPECT_EQ(resized->width(), c.toWidth);
  EXPECT_EQ(resized->height(), c.toHeight);
  // Result rows are tightly packed at 4 bytes times toWidth.
  EXPECT_EQ(resized->bytesPerRow(), size_t(4 * c.toWidth));
  EXPECT_EQ(resized->pixelFormat(), PixelBufferFormat::BGRA8);
  const std::vector<uint8_t> bytes = bytesOf(*resized);
  // Byte i is channel i%4, so every resized pixel must match the source constants exactly, with no
  // drift from filtering.
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 40 + 60 * (i % 4)) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(PixelBuffer, Resize,
                         ::testing::Values(ResizeCase{"OneByOneUp", 1, 1, 4, 4}, ResizeCase{"ToOneByOne", 7, 5, 1, 1},
                                           ResizeCase{"OddSizesUp", 3, 5, 13, 21},
                                           ResizeCase{"OddSizesDown", 13, 21, 3, 5},
                                           ResizeCase{"StretchedOneWay", 8, 2, 32, 2},
                                           ResizeCase{"FourTimes", 16, 16, 64, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, TheSameSizeCopiesEveryByteExactly) {
  PixelBuffer source = filled(5, 3, PixelBufferFormat::RGBA8,
                              [](int x, int y, int c) -> uint8_t { return uint8_t(x * 37 + y * 91 + c * 13); });
  std::optional<PixelBuffer> copy = resizePixelBuffer(source, 5, 3);
  ASSERT_TRUE(copy);
  // At the same size the output is expected to equal the input byte for byte, with no filter
  // rounding.
  EXPECT_EQ(bytesOf(*copy), bytesOf(source));
}

TEST(Resample, AnEdgeBetweenTwoColoursStaysInOrderAndInRange) {
  // Left half black, right half white; enlarged, each row rises from black to white.
  PixelBuffer source = filled(4, 1, PixelBufferFormat::RGBA8,
                              [](int x, int, int) -> uint8_t { return x < 2 ? 0 : 255; });
  std::optional<PixelBuffer> big = resizePixelBuffer(source, 16, 1);
  ASSERT_TRUE(big);
  const std::vector<uint8_t> bytes = bytesOf(*big);
  // The ends of the stretched row stay pure black and white, and a pixel left of the centre stays
  // darker than one right of it.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[4 * 15], 255);
  EXPECT_LT(bytes[4 * 6], bytes[4 * 9]);
}

TEST(Resample, RefusesBadArgumentsWithACode) {
  std::vector<uint8_t> source(16, 1), target(16);
  // Width 2 needs 8 bytes per row. A stride of 7 and a width of 0 are each reported as
  // kScaleInvalidSize, and a null source as kScaleInvalidPointer.
  EXPECT_EQ(scale4x8(source.data(), 2, 2, 8, target.data(), 2, 2, 8), kScaleOk);
  EXPECT_EQ(scale4x8(nullptr, 2, 2, 8, target.data(), 2, 2, 8), kScaleInvalidPointer);
  EXPECT_EQ(scale4x8(source.data(), 2, 2, 7, target.data(), 2, 2, 8), kScaleInvalidSize);
  EXPECT_EQ(scale4x8(source.data(), 0, 2, 8, target.data(), 2, 2, 8), kScaleInvalidSize);
}

}  // namespace
}  // namespace tavik::platform
