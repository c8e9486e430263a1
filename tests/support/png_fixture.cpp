/*
 * Builds PNG files as byte vectors for tests. encodePng passes a RawPng's header, optional palette
 * and optional transparency to libspng, then copies the buffer the encoder returns. pngHeaderOnly
 * builds its chunks by hand, so it can write any width and height. Encoder errors go through gtest
 * expectations: the calling test fails but still gets whatever bytes came back.
 */
#include "tests/support/png_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tavik::testsupport {
namespace {

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The mask 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
    // constant is XORed in only then, one bit per step, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void appendBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and data but not the length field, so it starts right after the length
  // just appended.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  appendBigEndian(out, crc32(out.data() + start, out.size() - start));
}

}  // namespace

std::vector<uint8_t> encodePng(const RawPng& raw) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // The two zeros are compression and filter method; interlace becomes 1 or 0.
  spng_ihdr ihdr{raw.width, raw.height, raw.bitDepth, raw.colourType, 0, 0, uint8_t(raw.interlaced ? 1 : 0)};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  if (!raw.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(raw.palette.size());
    for (size_t i = 0; i < raw.palette.size(); ++i) plte.entries[i] = raw.palette[i];
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
  }
  if (raw.transparency) {
    spng_trns trns = *raw.transparency;
    EXPECT_EQ(spng_set_trns(ctx.get(), &trns), 0);
  }
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  std::vector<uint8_t> rows = raw.rows;
  int error = spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(error, 0) << spng_strerror(error);
  size_t length = 0;
  auto* out = static_cast<uint8_t*>(spng_get_png_buffer(ctx.get(), &length, &error));
  std::vector<uint8_t> bytes(out, out + length);
  std::free(out);
  return bytes;
}

spng_trns paletteAlpha(const std::vector<uint8_t>& alpha) {
  // Zero-initialised, so palette entries past alpha.size() keep alpha zero in the struct.
  spng_trns t{};
  t.n_type3_entries = static_cast<uint32_t>(alpha.size());
  std::memcpy(t.type3_alpha, alpha.data(), alpha.size());
  return t;
}

std::vector<uint8_t> pngHeaderOnly(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  appendBigEndian(ihdr, width);
  appendBigEndian(ihdr, height);
  // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace all zero.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  appendChunk(out, "IHDR", ihdr);
  // The same fixed data chunk follows whatever size the header names.
  appendChunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  appendChunk(out, "IEND", {});
  return out;
}

void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, which flushes the bytes to the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavik::testsupport
