#pragma once
// Places the plan's intermediate buffers in one arena: buffers whose lifetimes overlap never
// overlap in memory; the others share space. Largest first, each into the tightest gap left
// by the buffers already placed that are alive at the same time (best fit).

#include <cstddef>
#include <vector>

namespace tavik::engine {

struct Lifetime {
  size_t bytes = 0;
  int first = 0;  // first step that writes it
  int last = 0;   // last step that reads it (inclusive)
};

struct MemoryPlan {
  std::vector<size_t> offsets;  // per lifetime, aligned
  size_t arenaBytes = 0;
};

constexpr size_t kArenaAlignment = 64;

MemoryPlan planMemory(const std::vector<Lifetime>& lifetimes);

}  // namespace tavik::engine
