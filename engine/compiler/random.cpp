#include "engine/compiler/random.h"

#include <cmath>

namespace tavik::engine {

namespace {

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A uniform double in (0, 1) from 53 hashed bits.
double uniform(uint64_t key, uint64_t counter) {
  const uint64_t bits = mix(key ^ mix(counter + 0x9e3779b97f4a7c15ull));
  return (static_cast<double>(bits >> 11) + 0.5) * 0x1.0p-53;
}

}  // namespace

void normalValues(uint64_t seed, float mean, float standardDeviation, int64_t begin, int64_t end, float* out) {
  const uint64_t key = mix(seed + 0x632be59bd9b4e019ull);
  constexpr double twoPi = 6.283185307179586476925286766559;
  for (int64_t i = begin; i < end; ++i) {
    // Box-Muller on pair i / 2: the even member takes the cosine, the odd one the sine.
    const uint64_t pair = static_cast<uint64_t>(i) >> 1;
    const double radius = std::sqrt(-2.0 * std::log(uniform(key, 2 * pair)));
    const double angle = twoPi * uniform(key, 2 * pair + 1);
    const double z = (i & 1) ? radius * std::sin(angle) : radius * std::cos(angle);
    out[i - begin] = static_cast<float>(mean + standardDeviation * z);
  }
}

}  // namespace tavik::engine
