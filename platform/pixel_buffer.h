#pragma once
// A block of 4-channel 8-bit pixels that owns its memory: the block is freed when the buffer is
// destroyed. Reading the pixels takes a read-only lock, counted, as callers pair lock and unlock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tavik::platform {

enum class PixelBufferFormat { RGBA8, BGRA8 };

// Largest block a buffer may hold.
inline constexpr size_t kPixelBufferMaxBytes = size_t{1} << 30;

class PixelBuffer {
 public:
  struct FreeBlock {
    void operator()(uint8_t* block) const;
  };
  using Block = std::unique_ptr<uint8_t[], FreeBlock>;

  // A block for `height` rows of `bytesPerRow` bytes, uninitialised; null when the size
  // overflows, exceeds kPixelBufferMaxBytes or cannot be allocated.
  static Block allocateBlock(int64_t bytesPerRow, int64_t height);

  // A buffer of rows of exactly 4 x width bytes over a new block; none for an empty size, a size
  // whose block would overflow or exceed kPixelBufferMaxBytes, or a failed allocation.
  static std::optional<PixelBuffer> make(int64_t width, int64_t height, PixelBufferFormat format);
  // Takes over `block`, which holds `height` rows of `bytesPerRow` bytes; none when the rows are
  // shorter than 4 x width, the size is empty or too large, or the block is null.
  static std::optional<PixelBuffer> withBytes(int64_t width, int64_t height, size_t bytesPerRow,
                                              PixelBufferFormat format, Block block);

  PixelBuffer(PixelBuffer&&) noexcept = default;
  PixelBuffer& operator=(PixelBuffer&&) noexcept = default;

  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  PixelBufferFormat pixelFormat() const { return format_; }
  size_t byteCount() const { return bytesPerRow_ * static_cast<size_t>(height_); }

  void lockReadOnly() { ++readLocks_; }
  void unlockReadOnly();
  int readLocks() const { return readLocks_; }
  // The first pixel; null unless the buffer is locked for reading.
  const uint8_t* baseAddress() const { return readLocks_ > 0 ? block_.get() : nullptr; }
  // For the buffer's maker, which fills it.
  uint8_t* mutableBytes() { return block_.get(); }

 private:
  PixelBuffer(int width, int height, size_t bytesPerRow, PixelBufferFormat format, Block block)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), format_(format), block_(std::move(block)) {}

  int width_;
  int height_;
  size_t bytesPerRow_;
  PixelBufferFormat format_;
  Block block_;
  int readLocks_ = 0;
};

// Locks a buffer for reading for one scope.
class ReadLock {
 public:
  explicit ReadLock(PixelBuffer& buffer) : buffer_(buffer) { buffer_.lockReadOnly(); }
  ~ReadLock() { buffer_.unlockReadOnly(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  PixelBuffer& buffer_;
};

}  // namespace tavik::platform
