#include "engine/kernels/scratch.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace tavik::engine::kernels {
namespace {

struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};

struct Region {
  std::unique_ptr<std::byte, FreeDeleter> memory;
  size_t capacity = 0;
};

constexpr int slotCount = 4;

}  // namespace

std::byte* scratch(ScratchSlot slot, size_t bytes) {
  thread_local Region regions[slotCount];
  Region& region = regions[static_cast<int>(slot)];
  if (bytes > region.capacity || !region.memory) {
    const size_t rounded = ((bytes > 0 ? bytes : 1) + 63) / 64 * 64;
    region.memory.reset();
    auto* p = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (!p) throw std::bad_alloc();
    region.memory.reset(p);
    region.capacity = rounded;
  }
  return region.memory.get();
}

}  // namespace tavik::engine::kernels
