/*
 * Tests the PNG reader and writer. Decode cases encode raw samples with the fixture's encodePng.
 * decodePng is expected to give packed RGBA8 for each colour type, bit depth, transparency key,
 * palette and interlace. Refusal cases run decodePng inside the allocation watch and expect a
 * one-line reason and no allocation of a MiB or more. File tests use readPng and writePng in a
 * scratch folder. They expect a replaced file with no leftovers, and reasons instead of exceptions
 * for bad paths. Oversized files are refused before reading, FIFOs without blocking, and an
 * unwritable name is left unchanged.
 */
#include "platform/png.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/largest_allocation.h"
#include "tests/support/png_fixture.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/unwritable_outputs.h"
#include "tests/support/unwritten_fifo.h"

namespace tavik::platform {
namespace {

using testsupport::encodePng;
using testsupport::paletteAlpha;
using testsupport::pngHeaderOnly;
using testsupport::RawPng;
using testsupport::ScratchFolder;

struct DecodeCase {
  const char* name;
  RawPng raw;
  std::vector<uint8_t> rgba;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

// A tRNS chunk marking one grey value as fully transparent; all other fields stay zero.
spng_trns greyKey(uint16_t grey) {
  spng_trns t{};
  t.gray = grey;
  return t;
}
// The same kind of key for a truecolour image, one value per channel.
spng_trns rgbKey(uint16_t r, uint16_t g, uint16_t b) {
  spng_trns t{};
  t.red = r, t.green = g, t.blue = b;
  return t;
}
// 3x3 grey ramp, interlaced: every Adam7 pass but the last few holds pixels.
std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  // Values step by 17: 0, 17, 34 and so on. Past 16 entries the cast wraps modulo 256, for example
  // 24*17 = 408 gives 152.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 17);
  return v;
}
std::vector<uint8_t> greyToRGBA(const std::vector<uint8_t>& grey) {
  std::vector<uint8_t> out;
  // Each grey value becomes an opaque RGBA pixel.
  for (uint8_t g : grey) out.insert(out.end(), {g, g, g, 255});
  return out;
}

class PngDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PngDecode, GivesExactRGBABytes) {
  const DecodeCase& c = GetParam();
  // Encodes through the fixture so each case needs to state only raw samples and the expected
  // result.
  const PngResult result = decodePng(encodePng(c.raw));
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.image->width(), int(c.raw.width));
  EXPECT_EQ(result.image->height(), int(c.raw.height));
  EXPECT_TRUE(result.image->isPackedRGBA8());
  // Compares the whole byte vector, so any padding or wrong stride fails the test.
  EXPECT_EQ(result.image->bytes(), c.rgba);
}

// GreyTwoBits packs four 2-bit pixels 0, 1, 2, 3 into one byte, and these scale by 85 to 0, 85,
// 170, 255. The palette's alpha list covers only entries 0 and 1, so entry 2 is opaque. In the
// 16-bit cases the second byte of each pair is kept and the other is dropped, not rounded:
// 0xFF,0xFE gives 0xFE.
INSTANTIATE_TEST_SUITE_P(
    Png, PngDecode,
    ::testing::Values(
        DecodeCase{"RGB", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {1, 2, 3, 4, 5, 6}}, {1, 2, 3, 255, 4, 5, 6, 255}},
        DecodeCase{"RGBA", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, {1, 2, 3, 4, 5, 6, 7, 8}},
                   {1, 2, 3, 4, 5, 6, 7, 8}},
        DecodeCase{"Grey", {3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {0, 128, 255}},
                   {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
        DecodeCase{"GreyTwoBits", {4, 1, SPNG_COLOR_TYPE_GRAYSCALE, 2, false, {0b00011011}},
                   {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        DecodeCase{"GreyAlpha", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {10, 20, 30, 40}},
                   {10, 10, 10, 20, 30, 30, 30, 40}},
        DecodeCase{"GreyWithTransparentKey",
                   {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {7, 9}, {}, greyKey(9)},
                   {7, 7, 7, 255, 9, 9, 9, 0}},
        DecodeCase{"RGBWithTransparentKey",
                   {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {1, 2, 3, 4, 5, 6}, {}, rgbKey(4, 5, 6)},
                   {1, 2, 3, 255, 4, 5, 6, 0}},
        DecodeCase{"PaletteWithTransparency",
                   {3, 1, SPNG_COLOR_TYPE_INDEXED, 8, false, {2, 0, 1},
                    {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}}, paletteAlpha({0, 128})},
                   {70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128}},
        DecodeCase{"SixteenBitRGBAKeepsTheHighBytes",
                   {1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, {0x34, 0x12, 0xCD, 0xAB, 0x00, 0xFF, 0x7F, 0x80}},
                   {0x12, 0xAB, 0xFF, 0x80}},
        DecodeCase{"SixteenBitGrey", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, {0xFF, 0xFE, 0x00, 0x01}},
                   {0xFE, 0xFE, 0xFE, 255, 0x01, 0x01, 0x01, 255}},
        DecodeCase{"InterlacedGrey", {5, 5, SPNG_COLOR_TYPE_GRAYSCALE, 8, true, ramp(25)}, greyToRGBA(ramp(25))}),
    [](const auto& info) { return std::string(info.param.name); });

// A 2x2 RGB image, the valid base that the corrupt cases alter.
std::vector<uint8_t> sample() { return encodePng({2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, ramp(12)}); }

// Offsets in a PNG: 8 bytes of signature, then IHDR's length, type, 13 bytes of data and CRC.
constexpr size_t kIhdrCrcAt = 29;

struct RefusalCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PngRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PngRefusal, GivesAReasonWithoutALargeAllocation) {
  // Builds the input before watching starts, so the test's own allocations are not counted.
  const std::vector<uint8_t> bytes = GetParam().bytes();
  testing::startWatchingAllocations();
  const PngResult result = decodePng(bytes);
  const size_t largest = testing::stopWatchingAllocations();
  EXPECT_FALSE(result);
  EXPECT_FALSE(result.error.empty());
  // The reason must fit on one line.
  EXPECT_EQ(result.error.find('\n'), std::string::npos);
  // Staying under 1 MiB shows the decoder refused before allocating the image its header
  // describes.
  EXPECT_LT(largest, size_t{1} << 20) << result.error;
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngRefusal,
    ::testing::Values(RefusalCase{"Empty", [] { return std::vector<uint8_t>(); }},
                      RefusalCase{"NotAPng", [] { return std::vector<uint8_t>(64, 'x'); }},
                      RefusalCase{"Truncated",
                                  [] {
                                    const auto b = sample();
                                    // Dropping the last 20 bytes cuts into the final chunks.
                                    return std::vector<uint8_t>(b.begin(), b.end() - 20);
                                  }},
                      RefusalCase{"BadCrc",
                                  [] {
                                    auto b = sample();
                                    // Flips every bit of the first byte of IHDR's CRC, so the
                                    // header no longer checks.
                                    b[kIhdrCrcAt] ^= 0xFF;
                                    return b;
                                  }},
                      RefusalCase{"HundredThousandSquare",
                                  [] {
                                    // A valid header for 100000 x 100000 (40 GB decoded), CRC fixed.
                                    return pngHeaderOnly(100000, 100000);
                                  }},
                      RefusalCase{"WithinSidesButOverTheDecodedLimit",
                                  [] { return pngHeaderOnly(16384, 16384); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Png, WriteThenReadGivesTheSameRGBBytesAndLeavesNoTemporaryFile) {
  ScratchFolder scratch("tavik-png");
  // 5 by 3 pixels of 4 bytes: 60 bytes in rows of 20.
  std::vector<uint8_t> rgbx(5 * 3 * 4);
  for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = uint8_t(i * 7 + 3);
  const Image picture(5, 3, 20, PixelFormat::rgbx8(), std::make_shared<const std::vector<uint8_t>>(rgbx));
  const auto file = scratch / "picture.png";
  ASSERT_EQ(writePng(picture, file), "");
  // This second write lands on a file that already exists.
  ASSERT_EQ(writePng(picture, file), "");  // replaces the first

  const PngResult back = readPng(file);
  ASSERT_TRUE(back) << back.error;
  ASSERT_EQ(back.image->width(), 5);
  ASSERT_EQ(back.image->height(), 3);
  for (size_t i = 0; i < rgbx.size(); ++i) {
    // The ignored fourth byte comes back opaque.
    EXPECT_EQ(back.image->bytes()[i], i % 4 == 3 ? 255 : rgbx[i]) << "byte " << i;
  }
  size_t entries = 0;
  // Only the picture may remain, so no temporary file was left behind.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.root())) entries += entry.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(Png, AlphaIsKeptWhenWritten) {
  ScratchFolder scratch("tavik-png");
  const Image picture = Image::rgba8(2, 1, {1, 2, 3, 0, 4, 5, 6, 200});
  ASSERT_EQ(writePng(picture, scratch / "a.png"), "");
  const PngResult back = readPng(scratch / "a.png");
  ASSERT_TRUE(back) << back.error;
  // Alpha 0 and 200 both come back with their colours intact, so alpha is kept and not folded into
  // the colour.
  EXPECT_EQ(back.image->bytes(), picture.bytes());
}

TEST(Png, FileErrorsAreReasons) {
  ScratchFolder scratch("tavik-png");
  const Image picture = Image::rgba8(1, 1, {1, 2, 3, 4});
  // A missing parent folder gives a reason and is not created. A missing file and a folder passed
  // as the file each give a reason too.
  EXPECT_NE(writePng(picture, scratch / "missing/folder/a.png"), "");
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
  EXPECT_NE(readPng(scratch / "none.png").error, "");
  EXPECT_NE(readPng(scratch.root()).error, "");

  // Larger than any file the reader takes: refused from its size, before a byte is read.
  const auto huge = scratch / "huge.png";
  // Creates an empty file, then extends it to one byte past kPngMaxFileBytes without writing any
  // data.
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kPngMaxFileBytes + 1);
  testing::startWatchingAllocations();
  const PngResult refused = readPng(huge);
  const size_t largest = testing::stopWatchingAllocations();
  EXPECT_FALSE(refused);
  // The reason is expected to say the file is "larger than" the limit.
  EXPECT_NE(refused.error.find("larger than"), std::string::npos) << refused.error;
  EXPECT_LT(largest, size_t{1} << 20);
}

TEST(Png, AFifoIsRefusedWithoutWaitingForAWriter) {
  ScratchFolder scratch("tavik-png");
  // A FIFO that no one writes to; waited reports whether the reader blocked on it.
  const testsupport::UnwrittenFifo fifo(scratch / "in.png");
  const PngResult refused = readPng(fifo.path());
  EXPECT_FALSE(fifo.waited());
  EXPECT_NE(refused.error.find("is not a regular file"), std::string::npos) << refused.error;
}

class PngUnwritable : public ::testing::TestWithParam<testsupport::UnwritableOutput> {};

// What is under the name stays: the final rename never replaces anything but a regular file.
TEST_P(PngUnwritable, IsAReasonAndLeavesTheNameAsItWas) {
  ScratchFolder scratch("tavik-png");
  // Each case builds something under the name in the scratch folder (or nothing) and returns the
  // name.
  const std::filesystem::path file = GetParam().make(scratch);
  // symlink_status sees a link as itself rather than its target, so replacing a link would show
  // up.
  const auto before = std::filesystem::symlink_status(file).type();
  const std::string error = writePng(Image::rgba8(1, 1, {1, 2, 3, 4}), file);
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
  size_t entries = 0;
  // Counts dangling links too, since exists() follows the link.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.root())) entries += entry.exists() || entry.is_symlink();
  // The folder must be empty if nothing was there before, and otherwise hold only the original
  // entry.
  EXPECT_EQ(entries, before == std::filesystem::file_type::not_found ? 0u : 1u) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(Names, PngUnwritable, ::testing::ValuesIn(testsupport::unwritableOutputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::platform
