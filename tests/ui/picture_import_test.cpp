#include "ui/logic/picture_import.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace tavik::ui {
namespace {

using testsupport::ScratchFolder;

struct PngSpec {
  uint32_t width = 2, height = 1;
  uint8_t colourType = SPNG_COLOR_TYPE_TRUECOLOR;
  uint8_t bitDepth = 8;
  std::vector<uint8_t> pixels;  // rows as the PNG holds them
  std::vector<spng_plte_entry> palette;
  std::vector<uint8_t> paletteAlpha;
};

std::vector<uint8_t> encode(const PngSpec& spec) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = spec.width;
  header.height = spec.height;
  header.bit_depth = spec.bitDepth;
  header.color_type = spec.colourType;
  spng_set_ihdr(ctx.get(), &header);
  if (!spec.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(spec.palette.size());
    std::copy(spec.palette.begin(), spec.palette.end(), plte.entries);
    spng_set_plte(ctx.get(), &plte);
  }
  if (!spec.paletteAlpha.empty()) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<uint32_t>(spec.paletteAlpha.size());
    std::copy(spec.paletteAlpha.begin(), spec.paletteAlpha.end(), trns.type3_alpha);
    spng_set_trns(ctx.get(), &trns);
  }
  int error = spng_encode_image(ctx.get(), spec.pixels.data(), spec.pixels.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(error, 0) << spng_strerror(error);
  size_t size = 0;
  void* bytes = spng_get_png_buffer(ctx.get(), &size, &error);
  std::vector<uint8_t> png(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
  std::free(bytes);
  return png;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct ImportCase {
  const char* name;
  PngSpec png;
  std::vector<uint8_t> rgba;
};

class ImportedPicture : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportedPicture, DecodesToExactRGBA) {
  ScratchFolder folder("tavik-import");
  writeFile(folder / "picture.png", encode(GetParam().png));
  auto picture = importPicture(folder / "picture.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), static_cast<int>(GetParam().png.width));
  EXPECT_EQ(picture->height(), static_cast<int>(GetParam().png.height));
  EXPECT_EQ(picture->packedRGBA8(), GetParam().rgba);
}

INSTANTIATE_TEST_SUITE_P(
    ColourTypes, ImportedPicture,
    testing::Values(
        ImportCase{"RGB", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {10, 20, 30, 40, 50, 60}, {}, {}},
                   {10, 20, 30, 255, 40, 50, 60, 255}},
        ImportCase{"RGBA", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 0}, {}, {}},
                   {1, 2, 3, 4, 5, 6, 7, 0}},
        ImportCase{"Grey", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {0, 200}, {}, {}},
                   {0, 0, 0, 255, 200, 200, 200, 255}},
        ImportCase{"PaletteWithTransparency",
                   {2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, {{9, 8, 7, 0}, {250, 0, 5, 0}}, {128}},
                   {250, 0, 5, 255, 9, 8, 7, 128}},
        ImportCase{"SixteenBit",
                   // Samples in host order (little-endian here), as the encoder takes them.
                   {1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, {0xff, 0xff, 0x00, 0x80, 0xff, 0x00, 0x00, 0x00}, {}, {}},
                   {255, 128, 0, 0}}),
    [](const testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // writes the file (or not)
};

class RefusedImport : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedImport, GivesNoPicture) {
  ScratchFolder folder("tavik-import");
  const auto path = folder / "picture.png";
  GetParam().make(path);
  std::string reason;
  EXPECT_FALSE(importPicture(path, &reason));
  EXPECT_FALSE(reason.empty());
}

std::vector<uint8_t> smallPng() {
  PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.pixels.assign(16 * 16 * 3, 77);
  return encode(spec);
}

uint32_t crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A valid header claiming 20000 x 20000 pixels (1.6 GB decoded), then the small picture's data.
std::vector<uint8_t> hugeHeader() {
  std::vector<uint8_t> png = smallPng();
  // IHDR follows the 8-byte signature: length (4), type (4), width (4), height (4), ..., CRC.
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  put32(16, 20000);
  put32(20, 20000);
  put32(29, crc32(&png[12], 17));
  return png;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImport,
    testing::Values(
        RefusedCase{"NotAPngNamedPng",
                    [](const auto& path) { writeFile(path, {'h', 'e', 'l', 'l', 'o', '\n'}); }},
        RefusedCase{"Truncated",
                    [](const auto& path) {
                      auto png = smallPng();
                      png.resize(png.size() / 2);
                      writeFile(path, png);
                    }},
        RefusedCase{"HugeHeader", [](const auto& path) { writeFile(path, hugeHeader()); }},
        RefusedCase{"Missing", [](const auto&) {}},
        RefusedCase{"Folder", [](const auto& path) { std::filesystem::create_directory(path); }}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::ui
