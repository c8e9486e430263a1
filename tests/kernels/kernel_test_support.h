#pragma once
// Shared by the kernel tests: seeded data, the roundings the kernels apply, and a comparison that
// names the first element out of tolerance.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/kernels/cpu_isa.h"
#include "tests/support/seeded_values.h"

namespace tavik::engine::kernels::testing {

inline std::vector<float> randomValues(size_t n, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  return testsupport::uniformValues(n, seed, low, high);
}

inline float roundToBFloat16(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
  float y;
  std::memcpy(&y, &bits, 4);
  return y;
}

inline uint16_t toHalfBits(float x) { return _cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT); }
inline float fromHalfBits(uint16_t h) { return _cvtsh_ss(h); }

// Each |actual - expected| must stay within tolerance[i] (one bound per element).
inline ::testing::AssertionResult allClose(const std::vector<float>& actual, const std::vector<double>& expected,
                                           const std::vector<double>& tolerance) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size " << actual.size() << " vs " << expected.size();
  }
  size_t bad = 0;
  size_t first = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const double error = std::abs(static_cast<double>(actual[i]) - expected[i]);
    if (!(error <= tolerance[i])) {
      if (bad++ == 0) first = i;
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << actual.size() << " elements off; first at " << first
                                       << ": " << actual[first] << " vs " << expected[first] << " (tolerance "
                                       << tolerance[first] << ")";
}

// A readable test name from a case's description: letters and digits kept, the rest '_'.
inline std::string identifier(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

inline const char* precisionName(ComputePrecision p) { return p == ComputePrecision::BFloat16 ? "bf16" : "f32"; }

inline double siluReference(double x) { return x / (1.0 + std::exp(-x)); }
inline double geluReference(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace tavik::engine::kernels::testing

// Test names and failure messages show the instruction set and the precision, not their bytes.
namespace tavik::engine {
inline void PrintTo(ComputePrecision precision, std::ostream* os) {
  *os << (precision == ComputePrecision::BFloat16 ? "bf16" : "f32");
}
}  // namespace tavik::engine

namespace tavik::engine::kernels {
inline void PrintTo(Isa isa, std::ostream* os) { *os << isaName(isa); }
}  // namespace tavik::engine::kernels
