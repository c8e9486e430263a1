#include "install/byte_buffer.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace tavik::install {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(grown);
  capacity_ = capacity;
}

std::span<std::byte> ByteBuffer::spare(size_t count) {
  if (capacity_ - size_ < count) {
    size_t wanted = size_ + count;
    size_t doubled = capacity_ * 2;
    reserve(doubled > wanted ? doubled : wanted);
  }
  return {data_ + size_, capacity_ - size_};
}

}  // namespace tavik::install
