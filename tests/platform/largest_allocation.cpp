/*
 * Replaces every global operator new and delete in the test executable with malloc/free wrappers.
 * While watching is on, the wrappers record the largest single request. startWatchingAllocations
 * resets the maximum and turns watching on. stopWatchingAllocations turns it off and returns the
 * maximum, so a test brackets the code it measures between the two calls.
 */
#include "tests/platform/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// These are atomics because any thread may allocate during a watch window.
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void* allocate(size_t size) noexcept {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    // Raises largest only when size is bigger. A failed exchange reloads seen, and the loop also
    // ends once another thread has stored something at least as large.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which operator new would turn into bad_alloc. Asking for one byte
  // instead keeps a zero-size new from throwing.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavik::platform::testing {

void startWatchingAllocations() {
  // Resets before enabling, so no request from an earlier window is counted.
  largest = 0;
  watching = true;
}

size_t stopWatchingAllocations() {
  watching = false;
  return largest.load();
}

}  // namespace tavik::platform::testing
