#pragma once
// zstd streaming decompression from one memory buffer into another.

#include <cstddef>
#include <span>

#include "install/byte_buffer.h"

namespace tavik::install {

// Decompresses every frame of `compressed`. Throws DecompressError::decoderCreate when no context
// can be made, DecompressError::decompress on bad data and on input that ends inside a frame
// (or holds no frame at all).
ByteBuffer decompressZstd(std::span<const std::byte> compressed);

}  // namespace tavik::install
