#include "platform/png.h"

#include <fcntl.h>
#include <spng.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tavik::platform {
namespace {

using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string failed(const std::filesystem::path& file, const char* what, int error) {
  return file.string() + ": " + what + ": " + spng_strerror(error);
}

std::string systemError(const std::filesystem::path& file) {
  return file.string() + ": " + std::strerror(errno);
}

}  // namespace

DecodedPNG readPNG(const std::filesystem::path& file) {
  File in(std::fopen(file.c_str(), "rbe"));
  if (!in) return {std::nullopt, systemError(file)};
  Context ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return {std::nullopt, file.string() + ": out of memory"};
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(ctx.get(), kMaxPNGSide, kMaxPNGSide);
  // Text and other ancillary chunks: a few MiB at most, in all.
  spng_set_chunk_limits(ctx.get(), 8u << 20, 32u << 20);
  if (int error = spng_set_png_file(ctx.get(), in.get())) return {std::nullopt, failed(file, "open", error)};

  spng_ihdr header{};
  if (int error = spng_get_ihdr(ctx.get(), &header)) return {std::nullopt, failed(file, "header", error)};
  size_t size = 0;
  if (int error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
    return {std::nullopt, failed(file, "size", error)};
  }
  if (size > kMaxPNGBytes) return {std::nullopt, file.string() + ": picture too large"};
  std::vector<uint8_t> bytes(size);
  if (int error = spng_decode_image(ctx.get(), bytes.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return {std::nullopt, failed(file, "decode", error)};
  }
  return {Image::rgba8(static_cast<int>(header.width), static_cast<int>(header.height), std::move(bytes)),
          {}};
}

std::optional<std::string> writePNG(const Image& picture, const std::filesystem::path& file) {
  const bool alpha = picture.format().alpha != AlphaInfo::None &&
                     picture.format().alpha != AlphaInfo::SkipLast &&
                     picture.format().alpha != AlphaInfo::SkipFirst;
  std::vector<uint8_t> pixels = picture.packedRGBA8();
  if (!alpha) {
    // Keep R, G and B of every pixel.
    size_t to = 0;
    for (size_t from = 0; from < pixels.size(); from += 4, to += 3) {
      std::memmove(&pixels[to], &pixels[from], 3);
    }
    pixels.resize(to);
  }

  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return file.string() + ": out of memory";
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(picture.width());
  header.height = static_cast<uint32_t>(picture.height());
  header.bit_depth = 8;
  header.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (int error = spng_set_ihdr(ctx.get(), &header)) return failed(file, "header", error);
  if (int error = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE)) {
    return failed(file, "encode", error);
  }
  int error = 0;
  size_t size = 0;
  std::unique_ptr<void, decltype(&std::free)> encoded(spng_get_png_buffer(ctx.get(), &size, &error),
                                                      std::free);
  if (!encoded) return failed(file, "encode", error);

  std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError(temporary);
  const auto* bytes = static_cast<const uint8_t*>(encoded.get());
  for (size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string reason = systemError(temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return reason;
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed || std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::string reason = systemError(file);
    ::unlink(temporary.c_str());
    return reason;
  }
  return std::nullopt;
}

}  // namespace tavik::platform
