#include "platform/png.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/largest_allocation.h"
#include "tests/support/scratch_folder.h"

namespace tavik::platform {
namespace {

using testsupport::ScratchFolder;

// A PNG made by the library's encoder from raw rows in the file's own layout.
struct Raw {
  uint32_t width, height;
  uint8_t colourType, bitDepth;
  bool interlaced = false;
  std::vector<uint8_t> rows;  // as in the file, but 16-bit samples in host order (the encoder's way)
  std::vector<spng_plte_entry> palette = {};
  std::optional<spng_trns> transparency = std::nullopt;
};

std::vector<uint8_t> encodeRaw(const Raw& raw) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{raw.width, raw.height, raw.bitDepth, raw.colourType, 0, 0, uint8_t(raw.interlaced ? 1 : 0)};
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (!raw.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(raw.palette.size());
    for (size_t i = 0; i < raw.palette.size(); ++i) plte.entries[i] = raw.palette[i];
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (raw.transparency) {
    spng_trns trns = *raw.transparency;
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  std::vector<uint8_t> rows = raw.rows;
  EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t length = 0;
  int error = 0;
  auto* out = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  std::vector<uint8_t> bytes(out, out + length);
  std::free(out);
  spng_ctx_free(ctx);
  return bytes;
}

struct DecodeCase {
  const char* name;
  Raw raw;
  std::vector<uint8_t> rgba;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

spng_trns greyKey(uint16_t grey) {
  spng_trns t{};
  t.gray = grey;
  return t;
}
spng_trns rgbKey(uint16_t r, uint16_t g, uint16_t b) {
  spng_trns t{};
  t.red = r, t.green = g, t.blue = b;
  return t;
}
spng_trns paletteAlpha(std::vector<uint8_t> alpha) {
  spng_trns t{};
  t.n_type3_entries = static_cast<uint32_t>(alpha.size());
  std::memcpy(t.type3_alpha, alpha.data(), alpha.size());
  return t;
}

// 3x3 grey ramp, interlaced: every Adam7 pass but the last few holds pixels.
std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 17);
  return v;
}
std::vector<uint8_t> greyToRGBA(const std::vector<uint8_t>& grey) {
  std::vector<uint8_t> out;
  for (uint8_t g : grey) out.insert(out.end(), {g, g, g, 255});
  return out;
}

class PngDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PngDecode, GivesExactRGBABytes) {
  const DecodeCase& c = GetParam();
  const PngResult result = decodePng(encodeRaw(c.raw));
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.image->width(), int(c.raw.width));
  EXPECT_EQ(result.image->height(), int(c.raw.height));
  EXPECT_TRUE(result.image->isPackedRGBA8());
  EXPECT_EQ(result.image->bytes(), c.rgba);
}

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

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void appendBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  appendBigEndian(out, crc32(out.data() + start, out.size() - start));
}

// A well-formed RGBA header for any size, followed by a tiny image data chunk.
std::vector<uint8_t> encodeRawHeaderOnly(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  appendBigEndian(ihdr, width);
  appendBigEndian(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  appendChunk(out, "IHDR", ihdr);
  appendChunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  appendChunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> sample() { return encodeRaw({2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, ramp(12)}); }

// Offsets in a PNG: 8 bytes of signature, then IHDR's length, type, 13 bytes of data and CRC.
constexpr size_t kIhdrCrcAt = 29;

struct RefusalCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PngRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PngRefusal, GivesAReasonWithoutALargeAllocation) {
  const std::vector<uint8_t> bytes = GetParam().bytes();
  testing::startWatchingAllocations();
  const PngResult result = decodePng(bytes);
  const size_t largest = testing::stopWatchingAllocations();
  EXPECT_FALSE(result);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(result.error.find('\n'), std::string::npos);
  EXPECT_LT(largest, size_t{1} << 20) << result.error;
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngRefusal,
    ::testing::Values(RefusalCase{"Empty", [] { return std::vector<uint8_t>(); }},
                      RefusalCase{"NotAPng", [] { return std::vector<uint8_t>(64, 'x'); }},
                      RefusalCase{"Truncated",
                                  [] {
                                    const auto b = sample();
                                    return std::vector<uint8_t>(b.begin(), b.end() - 20);
                                  }},
                      RefusalCase{"BadCrc",
                                  [] {
                                    auto b = sample();
                                    b[kIhdrCrcAt] ^= 0xFF;
                                    return b;
                                  }},
                      RefusalCase{"HundredThousandSquare",
                                  [] {
                                    // A valid header for 100000 x 100000 (40 GB decoded), CRC fixed.
                                    return encodeRawHeaderOnly(100000, 100000);
                                  }},
                      RefusalCase{"WithinSidesButOverTheDecodedLimit",
                                  [] { return encodeRawHeaderOnly(16384, 16384); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Png, WriteThenReadGivesTheSameRGBBytesAndLeavesNoTemporaryFile) {
  ScratchFolder scratch("tavik-png");
  std::vector<uint8_t> rgbx(5 * 3 * 4);
  for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = uint8_t(i * 7 + 3);
  const Image picture(5, 3, 20, PixelFormat::rgbx8(), std::make_shared<const std::vector<uint8_t>>(rgbx));
  const auto file = scratch / "picture.png";
  ASSERT_EQ(writePng(picture, file), "");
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
  for (const auto& entry : std::filesystem::directory_iterator(scratch.root())) entries += entry.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(Png, AlphaIsKeptWhenWritten) {
  ScratchFolder scratch("tavik-png");
  const Image picture = Image::rgba8(2, 1, {1, 2, 3, 0, 4, 5, 6, 200});
  ASSERT_EQ(writePng(picture, scratch / "a.png"), "");
  const PngResult back = readPng(scratch / "a.png");
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back.image->bytes(), picture.bytes());
}

TEST(Png, FileErrorsAreReasons) {
  ScratchFolder scratch("tavik-png");
  const Image picture = Image::rgba8(1, 1, {1, 2, 3, 4});
  EXPECT_NE(writePng(picture, scratch / "missing/folder/a.png"), "");
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
  EXPECT_NE(readPng(scratch / "none.png").error, "");
  EXPECT_NE(readPng(scratch.root()).error, "");

  // Larger than any file the reader takes: refused from its size, before a byte is read.
  const auto huge = scratch / "huge.png";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kPngMaxFileBytes + 1);
  testing::startWatchingAllocations();
  const PngResult refused = readPng(huge);
  const size_t largest = testing::stopWatchingAllocations();
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.find("larger than"), std::string::npos) << refused.error;
  EXPECT_LT(largest, size_t{1} << 20);
}

}  // namespace
}  // namespace tavik::platform
