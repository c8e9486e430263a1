/*
 * Tests importPicture on PNG files built by encodePng from RawPng descriptions, checking that each
 * colour type decodes to exact 8-bit RGBA and that a file that cannot be used gives no picture and
 * a non-empty reason. Each case writes picture.png into its own ScratchFolder. Decoded cases
 * compare packedRGBA8 with a hand-written pixel list; refused cases create the file, or leave it
 * absent, through a make callback.
 */
#include "ui/logic/picture_import.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/png_fixture.h"
#include "tests/support/scratch_folder.h"

namespace tavik::ui {
namespace {

using testsupport::encodePng;
using testsupport::paletteAlpha;
using testsupport::pngHeaderOnly;
using testsupport::RawPng;
using testsupport::ScratchFolder;
using testsupport::writeBytes;

struct ImportCase {
  const char* name;
  RawPng png;
  std::vector<uint8_t> rgba;
};

class ImportedPicture : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportedPicture, DecodesToExactRGBA) {
  ScratchFolder folder("tavik-import");
  writeBytes(folder / "picture.png", encodePng(GetParam().png));
  auto picture = importPicture(folder / "picture.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), static_cast<int>(GetParam().png.width));
  EXPECT_EQ(picture->height(), static_cast<int>(GetParam().png.height));
  // RGB and grey gain alpha 255, and grey 200 is repeated in all three colour channels.
  EXPECT_EQ(picture->packedRGBA8(), GetParam().rgba);
}

// In the palette case, pixel 0 uses index 1 and gets alpha 255 because the transparency list
// covers only index 0 (128); in the 16-bit case the samples 0xffff, 0x8000, 0, 0 reduce to 255,
// 128, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    ColourTypes, ImportedPicture,
    testing::Values(
        ImportCase{"RGB", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {10, 20, 30, 40, 50, 60}},
                   {10, 20, 30, 255, 40, 50, 60, 255}},
        ImportCase{"RGBA", {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, {1, 2, 3, 4, 5, 6, 7, 0}},
                   {1, 2, 3, 4, 5, 6, 7, 0}},
        ImportCase{"Grey", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {0, 200}},
                   {0, 0, 0, 255, 200, 200, 200, 255}},
        ImportCase{"PaletteWithTransparency",
                   {2, 1, SPNG_COLOR_TYPE_INDEXED, 8, false, {1, 0}, {{9, 8, 7, 0}, {250, 0, 5, 0}},
                    paletteAlpha({128})},
                   {250, 0, 5, 255, 9, 8, 7, 128}},
        ImportCase{"SixteenBit",
                   // Samples in host order (little-endian here), as the encoder takes them.
                   {1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, {0xff, 0xff, 0x00, 0x80, 0xff, 0x00, 0x00, 0x00}},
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
  // The reason pointer is passed so the refusal text can be checked.
  EXPECT_FALSE(importPicture(path, &reason));
  EXPECT_FALSE(reason.empty());
}

std::vector<uint8_t> smallPng() {
  // A valid 16x16 RGB PNG with every sample 77, cut to half its length by the Truncated case.
  return encodePng({16, 16, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, std::vector<uint8_t>(16 * 16 * 3, 77)});
}

// HugeHeader needs 20000*20000*4 bytes, about 1.6 GB, to decode; Missing writes nothing, and
// Folder puts a directory where the file should be.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImport,
    testing::Values(
        RefusedCase{"NotAPngNamedPng",
                    [](const auto& path) { writeBytes(path, {'h', 'e', 'l', 'l', 'o', '\n'}); }},
        RefusedCase{"Truncated",
                    [](const auto& path) {
                      auto png = smallPng();
                      png.resize(png.size() / 2);
                      writeBytes(path, png);
                    }},
        // A valid header claiming 20000 x 20000 pixels (1.6 GB decoded).
        RefusedCase{"HugeHeader", [](const auto& path) { writeBytes(path, pngHeaderOnly(20000, 20000)); }},
        RefusedCase{"Missing", [](const auto&) {}},
        RefusedCase{"Folder", [](const auto& path) { std::filesystem::create_directory(path); }}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::ui
