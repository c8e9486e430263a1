#pragma once
// The largest single allocation through operator new while watching: shows that a refused input
// never reaches the allocation its header asked for. Replaces the global operator new of the
// test executable that links it.

#include <cstddef>

namespace tavik::platform::testing {

void startWatchingAllocations();
// The largest request since the start, and stops watching.
size_t stopWatchingAllocations();

}  // namespace tavik::platform::testing
