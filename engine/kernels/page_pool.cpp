#include "engine/kernels/page_pool.h"

#include <new>
#include <utility>

namespace tavik::engine::kernels {

size_t PagePool::roundedSize(size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

PageBuffer PagePool::take(size_t bytes) {
  const size_t size = roundedSize(bytes);
  {
    std::lock_guard lock(mutex_);
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].size() != size) continue;
      PageBuffer pages = std::move(kept_[i]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      keptBytes_ -= size;
      return pages;
    }
  }
  return PageBuffer(size);  // mapped outside the lock
}

void PagePool::give(PageBuffer pages) noexcept {
  if (!pages.data() || pages.size() > capacity_) return;  // unmapped on return
  try {
    std::vector<PageBuffer> unmapped;  // destroyed after the lock is let go
    std::lock_guard lock(mutex_);
    size_t evicted = 0, left = keptBytes_;
    while (left + pages.size() > capacity_) left -= kept_[evicted++].size();
    // Room first: once the pool changes, nothing below throws.
    unmapped.reserve(evicted);
    kept_.reserve(kept_.size() + 1);
    for (size_t i = 0; i < evicted; ++i) unmapped.push_back(std::move(kept_[i]));
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(evicted));
    kept_.push_back(std::move(pages));
    keptBytes_ = left + kept_.back().size();
  } catch (const std::bad_alloc&) {
    // No room to note it: the mapping goes, as it would without a pool.
  }
}

size_t PagePool::keptBytes() const {
  std::lock_guard lock(mutex_);
  return keptBytes_;
}

}  // namespace tavik::engine::kernels
