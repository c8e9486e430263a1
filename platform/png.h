#pragma once
// PNG files to and from pictures. Reading takes files from anywhere (the picture import), so
// every size is bounded before anything is decoded: a hostile file is refused with a reason,
// never allowed to exhaust memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/image.h"

namespace tavik::platform {

// Bounds on what a reader accepts.
inline constexpr uint32_t kPngMaxSide = 16384;
inline constexpr size_t kPngMaxDecodedBytes = size_t{256} << 20;  // of the RGBA8 pixels
inline constexpr size_t kPngMaxFileBytes = size_t{256} << 20;
inline constexpr size_t kPngMaxChunkBytes = size_t{8} << 20;      // one ancillary chunk
inline constexpr size_t kPngMaxChunkCacheBytes = size_t{32} << 20;  // all kept ancillary chunks
inline constexpr size_t kPngMaxDecoderBytes = size_t{64} << 20;   // the decoder's own buffers

// A picture, or the one-line reason there is none.
struct PngResult {
  std::optional<Image> image;
  std::string error;

  explicit operator bool() const { return image.has_value(); }
};

// Any colour type and bit depth, as packed 8-bit RGBA: palette and tRNS transparency applied,
// 16-bit components cut to their high byte, no gamma correction.
PngResult decodePng(std::span<const uint8_t> bytes);
PngResult readPng(const std::filesystem::path& file);

// 8-bit RGB, or RGBA when the picture has alpha. Empty on success, else the reason.
std::string encodePng(const Image& image, std::vector<uint8_t>& bytes);
// Written to a temporary name in the same folder, then renamed over `file`, so a reader never
// sees half a file. Empty on success, else the reason.
std::string writePng(const Image& image, const std::filesystem::path& file);

}  // namespace tavik::platform
