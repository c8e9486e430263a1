/*
 * Builds pixel buffers only when the block fits under kPixelBufferMaxBytes, and counts read locks.
 * make and withBytes share the size rule in blockBytes. make allocates a fresh block for rows of
 * exactly 4 x width bytes, while withBytes adopts a block the caller has filled. Blocks come from
 * malloc and FreeBlock releases them with free.
 */
#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <stdexcept>

namespace tavik::platform {
namespace {

// The block's size, or none when it overflows or passes the limit.
std::optional<size_t> blockBytes(int64_t bytesPerRow, int64_t height) {
  if (bytesPerRow <= 0 || height <= 0) return std::nullopt;
  const uint64_t row = static_cast<uint64_t>(bytesPerRow);
  const uint64_t rows = static_cast<uint64_t>(height);
  // Dividing instead of multiplying tests the product without overflow. For example, 4096-byte
  // rows pass up to 262144 rows.
  if (row > kPixelBufferMaxBytes / rows) return std::nullopt;
  return static_cast<size_t>(row * rows);
}

}  // namespace

void PixelBuffer::FreeBlock::operator()(uint8_t* block) const { std::free(block); }

PixelBuffer::Block PixelBuffer::allocateBlock(int64_t bytesPerRow, int64_t height) {
  const std::optional<size_t> bytes = blockBytes(bytesPerRow, height);
  if (!bytes) return nullptr;
  // A failed malloc gives null, which make turns into none.
  return Block(static_cast<uint8_t*>(std::malloc(*bytes)));
}

std::optional<PixelBuffer> PixelBuffer::make(int64_t width, int64_t height, PixelBufferFormat format) {
  // Width is bounded before 4 * width is formed, so that product stays small.
  if (width <= 0 || static_cast<uint64_t>(width) > kPixelBufferMaxBytes / 4) return std::nullopt;
  Block block = allocateBlock(4 * width, height);
  if (!block) return std::nullopt;
  return withBytes(width, height, static_cast<size_t>(4 * width), format, std::move(block));
}

std::optional<PixelBuffer> PixelBuffer::withBytes(int64_t width, int64_t height, size_t bytesPerRow,
                                                  PixelBufferFormat format, Block block) {
  if (!block || width <= 0 || height <= 0 || static_cast<uint64_t>(width) > kPixelBufferMaxBytes / 4) return std::nullopt;
  // blockBytes then bounds bytesPerRow times height. The block carries no size, so its length is
  // taken on the caller's word.
  if (bytesPerRow < static_cast<size_t>(4 * width) || bytesPerRow > kPixelBufferMaxBytes) return std::nullopt;
  if (!blockBytes(static_cast<int64_t>(bytesPerRow), height)) return std::nullopt;
  // After these checks width is at most 2^28 and height at most 2^30, so both fit in int.
  return PixelBuffer(static_cast<int>(width), static_cast<int>(height), bytesPerRow, format, std::move(block));
}

void PixelBuffer::unlockReadOnly() {
  // An unlock without a matching lock throws instead of driving the count below zero.
  if (readLocks_ == 0) throw std::logic_error("pixel buffer: unlocked more often than locked");
  --readLocks_;
}

}  // namespace tavik::platform
