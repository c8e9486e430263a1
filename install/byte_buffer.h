#pragma once
// A growable byte buffer for whole archive parts in memory (a decompressed part is gigabytes). It
// is an anonymous mapping that grows in place where it can and asks for huge pages: first touches
// of fresh memory are what a gigabyte buffer costs most, and huge pages make them 512 times fewer.
// Nothing is zero-filled beyond what the system does.

#include <cstddef>
#include <span>

namespace tavik::install {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t capacity) { reserve(capacity); }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Throws std::bad_alloc when the memory is not there.
  void reserve(size_t capacity);
  // Makes room for at least `count` more bytes after size() and returns that free space.
  std::span<std::byte> spare(size_t count);
  // Counts `count` bytes of the spare space as written.
  void commit(size_t count) { size_ += count; }
  void clear() { size_ = 0; }

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tavik::install
