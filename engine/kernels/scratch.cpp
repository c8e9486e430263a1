#include "engine/kernels/scratch.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/kernels/page_memory.h"

namespace tavik::engine::kernels {
namespace {

std::atomic<size_t> heldBytes{0};

struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};

// Small regions (per-thread tiles) come from the heap: OpenMP replaces its worker threads after a
// smaller team has run, so they are made anew several times per run, and a mapping of their own
// made the text encoder three times slower. Large ones (staged operands, library scratchpads)
// come straight from the system, so that giving them back really returns the memory.
constexpr size_t kLargeRegion = size_t(1) << 20;

struct Region {
  std::unique_ptr<std::byte, FreeDeleter> small;
  PageBuffer large;
  size_t capacity = 0;
  std::byte* data() const { return small ? small.get() : large.data(); }
  void release() {
    heldBytes -= capacity;
    small.reset();
    large = PageBuffer();
    capacity = 0;
  }
  void reset(size_t bytes) {
    release();  // the old region goes before the new one comes
    if (bytes >= kLargeRegion) {
      large = PageBuffer(bytes);
    } else {
      small.reset(static_cast<std::byte*>(std::aligned_alloc(64, bytes)));
      if (!small) throw std::bad_alloc();
    }
    capacity = bytes;
    heldBytes += bytes;
  }
  ~Region() { release(); }
};

constexpr int slotCount = 4;

Region* threadRegions() {
  thread_local Region regions[slotCount];
  return regions;
}

}  // namespace

std::byte* scratch(ScratchSlot slot, size_t bytes) {
  Region& region = threadRegions()[static_cast<int>(slot)];
  if (bytes > region.capacity || !region.data()) region.reset(((bytes > 0 ? bytes : 1) + 63) / 64 * 64);
  return region.data();
}

void trimScratch(size_t keep) {
  Region* regions = threadRegions();
  size_t held = 0;
  for (int s = 0; s < slotCount; ++s) held += regions[s].capacity;
  if (held <= keep) return;
  for (int s = 0; s < slotCount; ++s) regions[s].release();
}

size_t scratchBytes() { return heldBytes.load(); }

}  // namespace tavik::engine::kernels
