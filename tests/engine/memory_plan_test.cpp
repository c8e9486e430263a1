/*
 * Tests planMemory, which gives each buffer lifetime an offset in one shared arena. Hand-picked
 * cases pin the exact arena size. Seeded random cases bound the arena between the peak live total
 * and 1.5 times that peak. expectNoLiveOverlap checks every plan for alignment, for bounds, and
 * that buffers alive at a common step share no bytes.
 */
#include "engine/compiler/memory_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tavik::engine {
namespace {

void expectNoLiveOverlap(const std::vector<Lifetime>& lifetimes, const MemoryPlan& plan) {
  for (size_t a = 0; a < lifetimes.size(); ++a) {
    EXPECT_EQ(plan.offsets[a] % kArenaAlignment, 0u);
    EXPECT_LE(plan.offsets[a] + lifetimes[a].bytes, plan.arenaBytes);
    for (size_t b = a + 1; b < lifetimes.size(); ++b) {
      // Lifetimes are inclusive step ranges, so {1024, 0, 1} and {1024, 1, 2} are both live at
      // step 1 and must not share bytes.
      const bool liveTogether = lifetimes[a].first <= lifetimes[b].last && lifetimes[b].first <= lifetimes[a].last;
      // Byte ranges are half-open, [offset, offset + bytes), using the unrounded sizes.
      const bool overlap = plan.offsets[a] < plan.offsets[b] + lifetimes[b].bytes &&
                           plan.offsets[b] < plan.offsets[a] + lifetimes[a].bytes;
      EXPECT_FALSE(liveTogether && overlap) << "buffers " << a << " and " << b;
    }
  }
}

// Largest total of buffers alive at one step: no plan can use less.
size_t peakLive(const std::vector<Lifetime>& lifetimes) {
  int steps = 0;
  // One past the largest last step, so every step that any buffer uses is counted.
  for (const auto& l : lifetimes) steps = std::max(steps, l.last + 1);
  size_t peak = 0;
  for (int s = 0; s < steps; ++s) {
    size_t live = 0;
    for (const auto& l : lifetimes) live += (l.first <= s && s <= l.last) ? l.bytes : 0;
    peak = std::max(peak, live);
  }
  return peak;
}

TEST(MemoryPlan, HandPickedLifetimes) {
  struct Case {
    const char* name;
    std::vector<Lifetime> lifetimes;
    size_t arena;
  };
  // Lifetime entries are {bytes, first, last}. In the chain, each buffer meets only its
  // neighbours, so two 1024-byte slots alternate. In the gap case, 4096 + 1024 = 5120 are live at
  // steps 0 and 1, and the later 4096 and 512 buffers then fit where the first buffer was.
  const Case cases[] = {
      {"empty", {}, 0},
      {"a chain reuses two slots", {{1024, 0, 1}, {1024, 1, 2}, {1024, 2, 3}, {1024, 3, 4}}, 2048},
      {"all alive at once", {{64, 0, 5}, {128, 0, 5}, {256, 0, 5}}, 448},
      {"small buffer fits the gap a dead one left",
       {{4096, 0, 1}, {1024, 0, 9}, {4096, 2, 3}, {512, 4, 5}}, 5120},
      {"odd sizes are rounded up to the alignment", {{1, 0, 0}, {65, 0, 0}}, 192},
  };
  for (const auto& c : cases) {
    MemoryPlan plan = planMemory(c.lifetimes);
    EXPECT_EQ(plan.arenaBytes, c.arena) << c.name;
    expectNoLiveOverlap(c.lifetimes, plan);
  }
}

TEST(MemoryPlan, RandomLifetimesStayCloseToThePeak) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<Lifetime> lifetimes;
    const int steps = 40;
    for (int i = 0; i < 60; ++i) {
      const int first = static_cast<int>(random() % steps);
      const int last = std::min(steps - 1, first + static_cast<int>(random() % 8));
      lifetimes.push_back({(random() % 64 + 1) * 1024, first, last});
    }
    MemoryPlan plan = planMemory(lifetimes);
    expectNoLiveOverlap(lifetimes, plan);
    size_t total = 0;
    for (const auto& l : lifetimes) total += l.bytes;
    const size_t peak = peakLive(lifetimes);
    // No plan can go below the peak. Staying under the total proves some reuse happened. The 1.5
    // times peak bound, computed with integer division, limits the waste.
    EXPECT_GE(plan.arenaBytes, peak);
    EXPECT_LT(plan.arenaBytes, total);
    EXPECT_LE(plan.arenaBytes, peak * 3 / 2) << "round " << round;
  }
}

}  // namespace
}  // namespace tavik::engine
