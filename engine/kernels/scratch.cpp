#include "engine/kernels/scratch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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

constexpr int slotCount = kScratchSlots;

Region* threadRegions() {
  thread_local Region regions[slotCount];
  return regions;
}

// The most each slot was asked for on this thread since a run began (see ScratchNeed).
size_t* threadAsked() {
  thread_local size_t asked[slotCount] = {};
  return asked;
}

struct LiveNeeds {
  std::mutex mutex;
  std::vector<const ScratchNeed*> needs;
};
// Never destroyed: a plan held by an object with static storage ends at exit, after the statics
// made later than it, and its need must still find this list.
LiveNeeds& liveNeeds() {
  static LiveNeeds* const live = new LiveNeeds;
  return *live;
}

// Slot by slot, the most any live need asks, summed: what the thread holds after the live plans
// have each run once.
size_t largestLiveNeeds() {
  LiveNeeds& live = liveNeeds();
  std::lock_guard lock(live.mutex);
  size_t total = 0;
  for (int s = 0; s < slotCount; ++s) {
    size_t largest = 0;
    for (const ScratchNeed* need : live.needs) largest = std::max(largest, need->bytes(static_cast<ScratchSlot>(s)));
    total += largest;
  }
  return total;
}

}  // namespace

std::byte* scratch(ScratchSlot slot, size_t bytes) {
  Region& region = threadRegions()[static_cast<int>(slot)];
  const size_t rounded = ((bytes > 0 ? bytes : 1) + 63) / 64 * 64;
  size_t& asked = threadAsked()[static_cast<int>(slot)];
  asked = std::max(asked, rounded);
  if (bytes > region.capacity || !region.data()) region.reset(rounded);
  return region.data();
}

void trimScratch(size_t keep) {
  if (threadScratchBytes() <= keep) return;
  Region* regions = threadRegions();
  for (int s = 0; s < slotCount; ++s) regions[s].release();
}

ScratchNeed::ScratchNeed() {
  LiveNeeds& live = liveNeeds();
  std::lock_guard lock(live.mutex);
  live.needs.push_back(this);
}

ScratchNeed::~ScratchNeed() {
  LiveNeeds& live = liveNeeds();
  std::lock_guard lock(live.mutex);
  std::erase(live.needs, this);
}

void ScratchNeed::beginRun() { std::fill_n(threadAsked(), slotCount, size_t(0)); }

void ScratchNeed::endRun(size_t floor) {
  for (int s = 0; s < slotCount; ++s) {
    const size_t used = threadAsked()[s];
    size_t known = bytes_[s].load();
    while (used > known && !bytes_[s].compare_exchange_weak(known, used)) {
    }
  }
  trimScratch(std::max(floor, largestLiveNeeds()));
}

size_t ScratchNeed::bytes() const {
  size_t total = 0;
  for (int s = 0; s < slotCount; ++s) total += bytes_[s].load();
  return total;
}

size_t scratchBytes() { return heldBytes.load(); }

size_t threadScratchBytes() {
  size_t held = 0;
  for (int s = 0; s < slotCount; ++s) held += threadRegions()[s].capacity;
  return held;
}

}  // namespace tavik::engine::kernels
