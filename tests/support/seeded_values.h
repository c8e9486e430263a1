#pragma once
// Seeded uniform values shared by the test suites: the same numbers for the same seed each run.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavik::testsupport {

inline std::vector<float> uniformValues(size_t count, uint32_t seed, float low, float high) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = distribution(generator);
  return values;
}

}  // namespace tavik::testsupport
