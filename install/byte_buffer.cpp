/*
 * Backs ByteBuffer with an anonymous private mapping whose length is a whole number of 4096-byte
 * pages. reserve creates it with mmap or grows it with mremap, and spare grows it before handing
 * out the free tail. The moves hand the mapping over and leave the source empty, so only one
 * object unmaps it.
 */
#include "install/byte_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace tavik::install {
namespace {

constexpr size_t kPage = 4096;

void release(std::byte* data, size_t capacity) {
  if (data != nullptr) ::munmap(data, capacity);
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(data_, capacity_); }

void ByteBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Rounds up to whole pages, e.g. 5000 becomes 8192, so capacity_ is the exact length that munmap
  // and mremap are given.
  capacity = (capacity + kPage - 1) / kPage * kPage;
  void* grown = data_ == nullptr
                    ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  ::madvise(grown, capacity, MADV_HUGEPAGE);  // advice only; without huge pages it still works
  data_ = static_cast<std::byte*>(grown);
  capacity_ = capacity;
}

std::span<std::byte> ByteBuffer::spare(size_t count) {
  if (capacity_ - size_ < count) {
    size_t wanted = size_ + count;
    size_t doubled = capacity_ * 2;
    // Growth at least doubles: with capacity 8192, size 8000 and count 500, wanted is 8500 and
    // doubled 16384, so 16384 is reserved.
    reserve(doubled > wanted ? doubled : wanted);
  }
  return {data_ + size_, capacity_ - size_};
}

}  // namespace tavik::install
