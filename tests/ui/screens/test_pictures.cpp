/*
 * Builds the named RGBA pictures the screen tests show. painted fills a width by height buffer row
 * by row from a function that gives 0xRRGGBB for each pixel, and it makes every pixel opaque. An
 * unknown name yields no picture.
 */
#include "tests/ui/screens/test_pictures.h"

#include <cstdint>
#include <vector>

namespace tavik::ui::testing {
namespace {

template <typename Colour>
platform::Image painted(int width, int height, Colour colourAt) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = colourAt(x, y);
      // The size_t casts keep the offset from overflowing int; pixel (x, y) starts at byte (y
      // width + x) 4.
      uint8_t* pixel = &bytes[(static_cast<size_t>(y) * width + x) * 4];
      pixel[0] = rgb >> 16;
      pixel[1] = (rgb >> 8) & 0xff;
      pixel[2] = rgb & 0xff;
      pixel[3] = 255;
    }
  }
  return platform::Image::rgba8(width, height, std::move(bytes));
}

constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00a000;

}  // namespace

std::optional<platform::Image> testPicture(const std::string& kind) {
  if (kind == "halves") {
    return painted(512, 512, [](int x, int) { return x < 256 ? kRed : kBlue; });
  }
  if (kind == "checker") {
    // x / 16 + y / 16 alternates every 16 pixels, so (0, 0) is red and (16, 0) is blue.
    return painted(512, 512, [](int x, int y) { return ((x / 16 + y / 16) % 2) ? kBlue : kRed; });
  }
  if (kind == "wide") return painted(300, 100, [](int, int) { return kGreen; });
  return std::nullopt;
}

}  // namespace tavik::ui::testing
