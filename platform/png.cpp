/*
 * Reads, decodes, encodes and writes PNG files with libspng. decodePng routes libspng's
 * allocations through a per-thread byte budget set up by BudgetScope, applies libspng's size and
 * chunk limits, and returns 8-bit RGBA as an Image. encodePng converts any Image to packed RGBA
 * and drops alpha when the format has none. writePng fills a temporary file beside the target and
 * renames it over the target only after checking the name twice, so a failure before the rename
 * leaves the old file as it was.
 */
#include "platform/png.h"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/output_file.h"
#include "platform/regular_file.h"

namespace tavik::platform {
namespace {

// libspng's own allocations, counted so that one file can hold at most kPngMaxDecoderBytes of
// inflate state and chunk copies. Each block carries its size in front.
struct Budget {
  // Bytes currently handed to libspng under this budget, not counting the size headers.
  size_t used = 0;
};
// Null when no BudgetScope is active on this thread. budgetMalloc then still allocates but counts
// nothing. Because it is thread_local, decodes on different threads each see their own budget.
thread_local Budget* currentBudget = nullptr;

// The size prefix takes a whole max_align_t slot, so the returned pointer keeps the alignment that
// operator new provides.
constexpr size_t kHeader = alignof(std::max_align_t);

void* budgetMalloc(size_t size) {
  Budget* budget = currentBudget;
  // Testing size alone first keeps used + size from overflowing when size is huge.
  if (budget != nullptr && (size > kPngMaxDecoderBytes || budget->used + size > kPngMaxDecoderBytes)) return nullptr;
  void* block = ::operator new(size + kHeader, std::nothrow);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  if (budget != nullptr) budget->used += size;
  return static_cast<char*>(block) + kHeader;
}

size_t blockSize(void* p) {
  size_t size;
  std::memcpy(&size, static_cast<char*>(p) - kHeader, sizeof size);
  return size;
}

void budgetFree(void* p) {
  if (p == nullptr) return;
  // The min keeps used from wrapping below zero when a block that was counted under another
  // budget, or under none, is freed here.
  if (currentBudget != nullptr) currentBudget->used -= std::min(currentBudget->used, blockSize(p));
  ::operator delete(static_cast<char*>(p) - kHeader);
}

// Always moves to a new block, so the budget briefly carries both the old and the new size. On
// failure the old block stays valid, as realloc requires.
void* budgetRealloc(void* p, size_t size) {
  if (p == nullptr) return budgetMalloc(size);
  const size_t old = blockSize(p);
  void* grown = budgetMalloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, std::min(old, size));
  budgetFree(p);
  return grown;
}

void* budgetCalloc(size_t count, size_t size) {
  // Rejects a count x size product that would overflow before multiplying.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = budgetMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

spng_alloc budgetAllocator{budgetMalloc, budgetRealloc, budgetCalloc, budgetFree};

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// The budget applies to every allocation of one decode, context set-up and tear-down included.
class BudgetScope {
 public:
  // Scopes nest: the destructor restores the budget that was current before.
  BudgetScope() : previous_(currentBudget) { currentBudget = &budget_; }
  ~BudgetScope() { currentBudget = previous_; }

 private:
  Budget budget_;
  Budget* previous_;
};

std::string reason(const char* what, int error) { return std::string("PNG ") + what + ": " + spng_strerror(error); }

std::string readWhole(const std::filesystem::path& file, std::vector<uint8_t>& bytes) {
  const RegularFile in = openRegularFile(file);
  if (!in) return file.string() + " " + in.error;
  const int fd = in.fd.get();
  std::string error;
  // Oversized files are refused by their size as opened, before any byte is read.
  if (in.size() > kPngMaxFileBytes) {
    error = file.string() + " is larger than " + std::to_string(kPngMaxFileBytes >> 20) + " MiB";
  } else {
    bytes.resize(static_cast<size_t>(in.size()));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      // Interrupted reads are retried. A zero-byte read before the expected size means the file
      // shrank, which is reported as cut short.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "cannot read " + file.string() + (n < 0 ? std::string(": ") + std::strerror(errno) : ": cut short");
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  return error;
}

}  // namespace

PngResult decodePng(std::span<const uint8_t> bytes) {
  // Declared before ctx, so it is destroyed after ctx. The budget therefore stays active while
  // spng_ctx_free releases libspng's memory.
  BudgetScope scope;
  Context ctx(spng_ctx_new2(&budgetAllocator, 0));
  if (!ctx) return {std::nullopt, "PNG decoder: out of memory"};
  if (int e = spng_set_image_limits(ctx.get(), kPngMaxSide, kPngMaxSide)) return {std::nullopt, reason("limits", e)};
  if (int e = spng_set_chunk_limits(ctx.get(), kPngMaxChunkBytes, kPngMaxChunkCacheBytes))
    return {std::nullopt, reason("limits", e)};
  if (int e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return {std::nullopt, reason("input", e)};

  spng_ihdr header{};
  if (int e = spng_get_ihdr(ctx.get(), &header)) return {std::nullopt, reason("header", e)};
  size_t size = 0;
  // The size is the one for RGBA8 output whatever the file's colour type, so this check bounds the
  // buffer that is actually allocated below.
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return {std::nullopt, reason("size", e)};
  if (size > kPngMaxDecodedBytes)
    return {std::nullopt, "PNG of " + std::to_string(header.width) + "x" + std::to_string(header.height) +
                              " is larger than " + std::to_string(kPngMaxDecodedBytes >> 20) + " MiB decoded"};

  std::vector<uint8_t> pixels(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk, so palette or colour-key transparency ends up in the
  // alpha bytes.
  if (int e = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return {std::nullopt, reason("data", e)};
  // Image::rgba8 checks again that the buffer holds width x height x 4 bytes.
  return {Image::rgba8(static_cast<int>(header.width), static_cast<int>(header.height), std::move(pixels)), ""};
}

PngResult readPng(const std::filesystem::path& file) {
  std::vector<uint8_t> bytes;
  if (std::string error = readWhole(file, bytes); !error.empty()) return {std::nullopt, error};
  return decodePng(bytes);
}

std::string encodePng(const Image& image, std::vector<uint8_t>& bytes) {
  // SkipLast and SkipFirst count as no alpha, so their ignored byte is not written.
  const bool alpha = image.format().alpha == AlphaInfo::Last || image.format().alpha == AlphaInfo::First;
  const std::vector<uint8_t> rgba = image.packedRGBA8();
  std::vector<uint8_t> pixels;
  if (alpha) {
    pixels = rgba;
  } else {
    // Keeps the first three bytes of each RGBA pixel, so 2 pixels of 8 bytes become 6.
    pixels.resize(rgba.size() / 4 * 3);
    for (size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) std::memcpy(&pixels[j], &rgba[i], 3);
  }

  // The encoder uses libspng's default allocator, outside the decode budget.
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return "PNG encoder: out of memory";
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(image.width());
  header.height = static_cast<uint32_t>(image.height());
  header.bit_depth = 8;
  header.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (int e = spng_set_ihdr(ctx.get(), &header)) return reason("header", e);
  if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return reason("encoder", e);
  if (int e = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return reason("encoding", e);
  size_t length = 0;
  int error = 0;
  // libspng hands over a buffer that must be released with free. out does that on every return
  // path.
  std::unique_ptr<void, decltype(&std::free)> out(spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  if (!out) return reason("encoding", error);
  const auto* begin = static_cast<const uint8_t*>(out.get());
  bytes.assign(begin, begin + length);
  return "";
}

std::string writePng(const Image& image, const std::filesystem::path& file) {
  if (std::string problem = outputFileProblem(file); !problem.empty()) return problem;
  std::vector<uint8_t> bytes;
  if (std::string error = encodePng(image, bytes); !error.empty()) return error;

  // A name of our own (not mkstemp) so the file gets the usual permissions under the umask.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Any error other than EEXIST ends the tries, leaving errno set for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return "cannot write next to " + file.string() + ": " + std::strerror(errno);
  std::string error;
  size_t done = 0;
  while (done < bytes.size() && error.empty()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = "cannot write " + temporary + ": " + std::strerror(errno);
    else done += static_cast<size_t>(n);
  }
  // A failing close counts as a failed write.
  if (::close(fd) != 0 && error.empty()) error = "cannot write " + temporary + ": " + std::strerror(errno);
  // Checked again just before the rename, which would replace whatever took the name meanwhile.
  if (error.empty()) error = outputFileProblem(file);
  if (error.empty() && ::rename(temporary.c_str(), file.c_str()) != 0)
    error = "cannot write " + file.string() + ": " + std::strerror(errno);
  // The temporary file is removed after any failure, so no .tmp file remains beside the target.
  if (!error.empty()) ::unlink(temporary.c_str());
  return error;
}

}  // namespace tavik::platform
