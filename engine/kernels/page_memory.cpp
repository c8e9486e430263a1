#include "engine/kernels/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace tavik::engine::kernels {

PageBuffer::PageBuffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  // Huge pages only back whole aligned 2 MiB ranges: a large buffer is mapped with room to
  // start on such a boundary, and the room is given back.
  const size_t slack = bytes >= kHugePageBytes ? kHugePageBytes : 0;
  void* memory = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(memory);
  if (slack > 0) {
    // Mapped: the pages of `bytes` plus the slack; kept: those pages from the boundary on.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t lead = (kHugePageBytes - reinterpret_cast<uintptr_t>(start) % kHugePageBytes) % kHugePageBytes;
    const size_t used = (bytes + page - 1) / page * page;
    if (lead > 0) ::munmap(start, lead);
    if (slack > lead) ::munmap(start + lead + used, slack - lead);
    start += lead;
  }
  ::madvise(start, bytes, MADV_HUGEPAGE);  // advice only: without huge pages it still works
  data_ = start;
}

void PageBuffer::populate(size_t bytes) {
  bytes = std::min(bytes, size_);
  if (!data_ || bytes == 0) return;
  if (::madvise(data_, bytes, MADV_POPULATE_WRITE) == 0) return;
  // Kernels before 5.14: touch a byte per page (the memory is zero already).
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < bytes; at += page) {
    auto* p = static_cast<volatile std::byte*>(data_) + at;
    *p = *p;
  }
}

void PageBuffer::release(size_t offset) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  offset = (offset + page - 1) / page * page;
  if (!data_ || offset >= size_) return;
  ::madvise(data_ + offset, size_ - offset, MADV_DONTNEED);
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace tavik::engine::kernels
