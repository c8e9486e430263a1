#pragma once
// Large buffers straight from the system, advised to be backed by huge pages: the first write to
// them costs one page fault per 2 MiB instead of one per 4 KiB, which dominates filling gigabytes
// of packed weights on a virtual machine.

#include <cstddef>

namespace tavik::engine::kernels {

// The huge page size the buffers are aligned to and advised for.
inline constexpr size_t kHugePageBytes = size_t(2) << 20;

class PageBuffer {
 public:
  PageBuffer() = default;
  // Zero-filled, page-aligned; throws std::bad_alloc when the system has no room.
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::byte* data() const { return data_; }
  // Faults the pages of the first `bytes` in now (huge pages where the system gives them), so
  // that the first kernel to write there does not pay for it.
  void populate(size_t bytes);
  void populate() { populate(size_); }
  // Gives the pages from `offset` on back to the system; they read as zero and are faulted in
  // again when next written. The mapping stays.
  void release(size_t offset);
  size_t size() const { return size_; }

 private:
  std::byte* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavik::engine::kernels
