#pragma once
// Mappings kept for reuse once their user is done with them. Memory that is mapped, written and
// unmapped again for every run (a UNet stage's results) costs a page fault per page each time,
// and the system zeroes every page it faults in; a kept mapping is faulted in once.

#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/kernels/page_memory.h"

namespace tavik::engine::kernels {

class PagePool {
 public:
  // Keeps no more than `capacity` bytes of mappings.
  explicit PagePool(size_t capacity) : capacity_(capacity) {}
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // The size a request of `bytes` is served with: whole 2 MiB pages, so that requests of nearly
  // the same size share mappings and huge pages back all of it.
  static size_t roundedSize(size_t bytes);

  // roundedSize(bytes) of memory: the mapping of that size given back last, holding whatever its
  // last user wrote, or a new zero-filled one when none is kept.
  PageBuffer take(size_t bytes);
  // Keeps `pages` for a later take, unmapping the longest-kept ones when the capacity would be
  // passed; a mapping larger than the capacity is unmapped at once.
  void give(PageBuffer pages) noexcept;

  size_t keptBytes() const;
  size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;  // memory is given back on whatever thread drops its last user
  std::vector<PageBuffer> kept_;  // longest-kept first
  size_t keptBytes_ = 0;
  const size_t capacity_;
};

}  // namespace tavik::engine::kernels
