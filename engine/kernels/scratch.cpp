#include "engine/kernels/scratch.h"

#include <atomic>

#include "engine/kernels/page_memory.h"

namespace tavik::engine::kernels {
namespace {

std::atomic<size_t> heldBytes{0};

struct Region {
  PageBuffer memory;
  void reset(size_t bytes) {
    heldBytes -= memory.size();
    memory = PageBuffer();  // the old region goes before the new one comes
    memory = PageBuffer(bytes);
    heldBytes += memory.size();
  }
  ~Region() { heldBytes -= memory.size(); }
};

constexpr int slotCount = 4;

Region* threadRegions() {
  thread_local Region regions[slotCount];
  return regions;
}

}  // namespace

std::byte* scratch(ScratchSlot slot, size_t bytes) {
  Region& region = threadRegions()[static_cast<int>(slot)];
  if (bytes > region.memory.size() || !region.memory.data()) region.reset(((bytes > 0 ? bytes : 1) + 63) / 64 * 64);
  return region.memory.data();
}

void trimScratch(size_t keep) {
  Region* regions = threadRegions();
  size_t held = 0;
  for (int s = 0; s < slotCount; ++s) held += regions[s].memory.size();
  if (held <= keep) return;
  for (int s = 0; s < slotCount; ++s) {
    heldBytes -= regions[s].memory.size();
    regions[s].memory = PageBuffer();
  }
}

size_t scratchBytes() { return heldBytes.load(); }

}  // namespace tavik::engine::kernels
