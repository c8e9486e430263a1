#pragma once
// PNG files for the reader's tests, made by the library's own encoder from rows in the file's
// layout, and hand-made headers for sizes no real file should have.

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavik::testsupport {

struct RawPng {
  uint32_t width, height;
  uint8_t colourType, bitDepth;
  bool interlaced = false;
  std::vector<uint8_t> rows;  // as in the file, but 16-bit samples in host order (the encoder's way)
  std::vector<spng_plte_entry> palette = {};
  std::optional<spng_trns> transparency = std::nullopt;
};

// The file's bytes; a failure of the encoder fails the calling test.
std::vector<uint8_t> encodePng(const RawPng& raw);

// A palette picture's alpha per entry (the tRNS chunk).
spng_trns paletteAlpha(const std::vector<uint8_t>& alpha);

// A well-formed RGBA header for any size (its CRC right), followed by a tiny image data chunk.
std::vector<uint8_t> pngHeaderOnly(uint32_t width, uint32_t height);

void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

}  // namespace tavik::testsupport
