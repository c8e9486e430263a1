/*
 * Gives each lifetime an arena offset so that buffers alive at a common step never share bytes,
 * while the others may reuse space. planMemory places buffers largest first, each into the
 * smallest gap among the already placed buffers it overlaps in time, or past their highest end.
 * The arena size is the furthest end reached.
 */
#include "engine/compiler/memory_plan.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace tavik::engine {

namespace {
// Rounds up to a multiple of 64, so 100 bytes take 128 and 64 take 64; with the max at the call
// sites, a zero-byte buffer still takes 64.
size_t aligned(size_t bytes) { return (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }
}  // namespace

MemoryPlan planMemory(const std::vector<Lifetime>& lifetimes) {
  MemoryPlan plan;
  plan.offsets.assign(lifetimes.size(), 0);
  std::vector<size_t> order(lifetimes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return lifetimes[a].bytes > lifetimes[b].bytes; });

  std::vector<size_t> placed;
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> busy;
  for (size_t index : order) {
    const Lifetime& life = lifetimes[index];
    const size_t size = aligned(std::max<size_t>(life.bytes, 1));
    busy.clear();
    for (size_t other : placed) {
      const Lifetime& o = lifetimes[other];
      if (o.first <= life.last && life.first <= o.last) {
        busy.push_back({plan.offsets[other], plan.offsets[other] + aligned(std::max<size_t>(o.bytes, 1))});
      }
    }
    std::sort(busy.begin(), busy.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // The smallest gap between live neighbours that holds the buffer; past the last one if none.
    size_t best = SIZE_MAX, bestWaste = SIZE_MAX, cursor = 0;
    for (const Range& r : busy) {
      if (r.begin > cursor && r.begin - cursor >= size && r.begin - cursor - size < bestWaste) {
        best = cursor;
        bestWaste = r.begin - cursor - size;
      }
      // Busy ranges may overlap one another, because their own buffers need not be live together,
      // so the cursor keeps the highest end seen rather than the last one.
      cursor = std::max(cursor, r.end);
    }
    if (best == SIZE_MAX) best = cursor;
    plan.offsets[index] = best;
    plan.arenaBytes = std::max(plan.arenaBytes, best + size);
    placed.push_back(index);
  }
  return plan;
}

}  // namespace tavik::engine
