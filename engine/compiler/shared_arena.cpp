#include "engine/compiler/shared_arena.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/types.h"

namespace tavik::engine {

void SharedArena::reserve(size_t bytes) {
  size_t largest = 0;
  {
    std::lock_guard guard(needsLock_);
    needs_.insert(bytes);
    largest = *needs_.rbegin();
  }
  // Mapped and faulted in now, while compiling, so that the first run costs what the others do;
  // a run under way keeps its arena and the next one grows it.
  std::unique_lock run(runLock_, std::try_to_lock);
  if (!run.owns_lock() || held_ >= largest) return;
  if (memory_.size() < largest && !remap(largest)) return;  // the run reports it
  memory_.populate(largest);
  held_ = largest;
}

void SharedArena::forget(size_t bytes) {
  std::lock_guard guard(needsLock_);
  if (auto it = needs_.find(bytes); it != needs_.end()) needs_.erase(it);
}

SharedArena::Use SharedArena::acquire(size_t bytes) {
  std::unique_lock run(runLock_);
  size_t largest = bytes;
  {
    std::lock_guard guard(needsLock_);
    if (!needs_.empty()) largest = std::max(largest, *needs_.rbegin());
  }
  // Grown once to the largest plan that may run here (not step by step). When that plan is gone
  // the pages beyond the largest need go back to the system but the mapping stays, so the pages
  // the others use stay faulted in and a plan as large built again (a decoder per picture) does
  // not map it anew.
  if (memory_.size() < bytes) {
    if (!remap(largest))
      throw EngineError("run: cannot allocate the " + std::to_string(largest) + "-byte arena");
  } else if (held_ > largest) {
    memory_.release(largest);
  }
  held_ = std::max(bytes, std::min(held_, largest));
  return Use(std::move(run), memory_.data());
}

bool SharedArena::remap(size_t bytes) {
  // The old mapping goes first, so the two never coexist at the peak.
  memory_ = kernels::PageBuffer();
  held_ = 0;
  try {
    memory_ = kernels::PageBuffer(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

size_t SharedArena::capacity() const {
  std::lock_guard run(runLock_);
  return held_;
}

}  // namespace tavik::engine
