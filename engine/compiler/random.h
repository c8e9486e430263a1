#pragma once
// Counter-based normal random numbers: value i depends only on the seed and i, so any split of
// the work over threads gives the same tensor.

#include <cstdint>

namespace tavik::engine {

// Values [begin, end) of the normal sequence for `seed`, scaled to mean and standard deviation.
void normalValues(uint64_t seed, float mean, float standardDeviation, int64_t begin, int64_t end, float* out);

}  // namespace tavik::engine
