#pragma once
// The intermediate memory of the executables of one device. They run one at a time (each run
// uses all the device's threads), so they share one arena the size of the largest instead of
// each holding its own: a process with the text encoder, the UNet and the decoder ready holds
// the decoder's arena once, not the sum of the three.

#include <cstddef>
#include <mutex>
#include <set>

#include "engine/kernels/page_memory.h"

namespace tavik::engine {

class SharedArena {
 public:
  // A plan that may run here needs `bytes`; `forget` when it is gone, so the arena can shrink.
  // The arena grows to the largest need at once, its pages faulted in (unless a run holds it).
  void reserve(size_t bytes);
  void forget(size_t bytes);

  // Held for a whole run: the run lock and at least `bytes` of arena.
  class Use {
   public:
    std::byte* base() const { return base_; }

   private:
    friend class SharedArena;
    Use(std::unique_lock<std::mutex> lock, std::byte* base) : lock_(std::move(lock)), base_(base) {}
    std::unique_lock<std::mutex> lock_;
    std::byte* base_;
  };
  Use acquire(size_t bytes);

  // Bytes that may be resident now (for tests and measurements).
  size_t capacity() const;

 private:
  mutable std::mutex needsLock_;
  std::multiset<size_t> needs_;
  // A new mapping of `bytes` in place of the old one; false, with none held, when it cannot be had.
  bool remap(size_t bytes);

  mutable std::mutex runLock_;  // one run at a time; guards memory_
  kernels::PageBuffer memory_;  // mapped once to the largest need seen
  size_t held_ = 0;             // its first bytes that may be resident; the rest given back
};

}  // namespace tavik::engine
