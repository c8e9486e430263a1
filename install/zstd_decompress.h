#pragma once
// zstd streaming decompression from a reader to a writer, one chunk at a time: memory stays at the
// decoder's window and two chunk buffers, whatever the input expands to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tavik::install {

// Fills the span from the input's next bytes and returns how many; 0 at the end.
using ReadChunk = std::function<size_t(std::span<std::byte>)>;
using WriteChunk = std::function<void(std::span<const std::byte>)>;

struct DecompressLimit {
  uint64_t bytes = UINT64_MAX;
  std::string refusal;  // PartSizeError's text once the output would pass `bytes`
};

// Decompresses every frame that `read` gives into `write` and returns the bytes written. Throws
// DecompressError::decoderCreate when no context can be made, DecompressError::decompress on bad
// data and on input that ends inside a frame (or holds no frame at all), PartSizeError before the
// output passes the limit (before anything is written when the first frame declares a larger
// size), and TransferStopped once `stop` turns true.
uint64_t decompressZstd(const ReadChunk& read, const WriteChunk& write, const DecompressLimit& limit = {},
                        const std::atomic<bool>* stop = nullptr);

}  // namespace tavik::install
