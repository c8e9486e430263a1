#include "install/zstd_decompress.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "install/errors.h"

namespace tavik::install {
namespace {

struct ContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A frame's declared size sizes the first allocation, but only up to a bound: the header comes
// from outside, and a lie must not reserve more than a real part could hold.
constexpr unsigned long long kLargestReservation = 16ull << 30;

}  // namespace

ByteBuffer decompressZstd(std::span<const std::byte> compressed) {
  std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
  if (!context) throw DecompressError(DecompressError::decoderCreate);

  ByteBuffer out;
  unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(static_cast<size_t>(std::min(declared, kLargestReservation)) + 1);
  } else {
    out.reserve(std::max<size_t>(compressed.size() * 4, ZSTD_DStreamOutSize()));
  }

  const size_t inChunk = ZSTD_DStreamInSize();
  size_t pending = 1;  // nonzero until a frame has been completed
  for (size_t fed = 0; fed < compressed.size();) {
    ZSTD_inBuffer in{compressed.data() + fed, std::min(inChunk, compressed.size() - fed), 0};
    while (in.pos < in.size) {
      std::span<std::byte> room = out.spare(ZSTD_DStreamOutSize());
      ZSTD_outBuffer chunk{room.data(), room.size(), 0};
      pending = ZSTD_decompressStream(context.get(), &chunk, &in);
      if (ZSTD_isError(pending)) throw DecompressError(DecompressError::decompress);
      out.commit(chunk.pos);
    }
    fed += in.size;
  }
  // All input used, yet the decoder may still hold output of the last frame.
  while (pending != 0) {
    std::span<std::byte> room = out.spare(ZSTD_DStreamOutSize());
    ZSTD_outBuffer chunk{room.data(), room.size(), 0};
    ZSTD_inBuffer none{nullptr, 0, 0};
    pending = ZSTD_decompressStream(context.get(), &chunk, &none);
    if (ZSTD_isError(pending)) throw DecompressError(DecompressError::decompress);
    out.commit(chunk.pos);
    // No progress with output room left: the frame was cut short.
    if (pending != 0 && chunk.pos < chunk.size) throw DecompressError(DecompressError::decompress);
  }
  return out;
}

}  // namespace tavik::install
