#include "install/zstd_decompress.h"

#include <zstd.h>

#include <memory>
#include <vector>

#include "install/errors.h"

namespace tavik::install {
namespace {

struct ContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Large enough that reads and writes cost few system calls per byte, small beside any memory.
constexpr size_t kInChunk = 1 << 20;
constexpr size_t kOutChunk = 4 << 20;

}  // namespace

uint64_t decompressZstd(const ReadChunk& read, const WriteChunk& write, const DecompressLimit& limit,
                        const std::atomic<bool>* stop) {
  std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
  if (!context) throw DecompressError(DecompressError::decoderCreate);

  std::vector<std::byte> in(kInChunk), out(kOutChunk);
  uint64_t written = 0;
  auto decode = [&](ZSTD_inBuffer& input) {
    if (stop != nullptr && stop->load()) throw TransferStopped();
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    size_t pending = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(pending)) throw DecompressError(DecompressError::decompress);
    if (output.pos > limit.bytes - written) throw PartSizeError(limit.refusal);
    if (output.pos != 0) write(std::span(out).first(output.pos));
    written += output.pos;
    return std::pair{pending, output.pos < output.size};
  };

  size_t pending = 1;  // nonzero until a frame has been completed
  for (bool first = true;; first = false) {
    size_t got = read(in);
    if (got == 0) break;
    if (first) {
      // The header's size comes from outside, but a part that admits to being too large is
      // refused before a byte of it is written.
      unsigned long long declared = ZSTD_getFrameContentSize(in.data(), got);
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
          declared > limit.bytes) {
        throw PartSizeError(limit.refusal);
      }
    }
    ZSTD_inBuffer input{in.data(), got, 0};
    while (input.pos < input.size) pending = decode(input).first;
  }
  // All input used, yet the decoder may still hold output of the last frame.
  while (pending != 0) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    auto [left, roomLeft] = decode(none);
    pending = left;
    // No progress with output room left: the frame was cut short.
    if (pending != 0 && roomLeft) throw DecompressError(DecompressError::decompress);
  }
  return written;
}

}  // namespace tavik::install
