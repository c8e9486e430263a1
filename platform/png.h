#pragma once
// PNG files for pictures, with libspng. Reading takes any colour type and depth into packed RGBA8
// (transparency chunks applied, no gamma), within limits set before anything is decoded, so a
// hostile file cannot make it allocate more than a large picture's worth. Writing goes to a
// temporary name in the same folder and is renamed into place, so no half-written file ever has
// the final name.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/image.h"

namespace tavik::platform {

// Sides above this, or a decoded size above kMaxPNGBytes, are refused unread.
inline constexpr uint32_t kMaxPNGSide = 16384;
inline constexpr size_t kMaxPNGBytes = size_t{256} << 20;

struct DecodedPNG {
  std::optional<Image> image;  // none on failure
  std::string error;           // one line saying why, on failure
};

DecodedPNG readPNG(const std::filesystem::path& file);

// Writes `picture` (RGB when it has no alpha, else RGBA, 8 bits) to `file`, replacing it. Returns
// the reason on failure, when nothing is left behind.
std::optional<std::string> writePNG(const Image& picture, const std::filesystem::path& file);

}  // namespace tavik::platform
