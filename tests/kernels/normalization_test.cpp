/*
 * Checks the normalization kernel on each instruction set against a double-precision reference.
 * For every batch and group it computes the mean, then the variance of deviations from that mean,
 * then applies scale, shift and an optional SiLU per channel. The cases vary group counts, widths,
 * float16 parameters, in-place runs and a large added offset, and the tolerance grows with that
 * offset. Separate tests check a constant input and specs that are refused.
 */
#include "engine/kernels/normalization.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/kernels/parallel.h"
#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

using testing::allClose;
using testing::randomValues;

struct Case {
  const char* name;
  NormalizationSpec spec;
  float offset = 0.0f;  // added to every value: a large mean must not cost precision
  bool halfParameters = false;
  bool inPlace = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class NormalizationCases : public ::testing::TestWithParam<std::tuple<Case, Isa>> {};

TEST_P(NormalizationCases, MatchesTwoPassDoubleReference) {
  const auto& [c, isa] = GetParam();
  // The test is skipped when the machine lacks the instruction set under test.
  if (!isaAvailable(isa)) GTEST_SKIP();
  const NormalizationSpec& s = c.spec;
  const float offset = c.offset;
  const int64_t count = s.batch * s.positions * s.channels;
  std::vector<float> x = randomValues(count, 1, -2.0f, 3.0f);
  for (float& v : x) v += c.offset;
  std::vector<float> scale = randomValues(s.channels, 2, 0.5f, 1.5f), shift = randomValues(s.channels, 3);
  std::vector<uint16_t> halfScale, halfShift;
  if (c.halfParameters) {
    // Parameters are rounded through float16 in place, so the reference uses the values the kernel
    // decodes from the bits.
    for (float& v : scale) halfScale.push_back(testing::toHalfBits(v)), v = testing::fromHalfBits(halfScale.back());
    for (float& v : shift) halfShift.push_back(testing::toHalfBits(v)), v = testing::fromHalfBits(halfShift.back());
  }
  Normalization kernel(s,
                       c.halfParameters ? ConstantData{halfScale.data(), DataType::Float16}
                                        : ConstantData{scale.data(), DataType::Float32},
                       c.halfParameters ? ConstantData{halfShift.data(), DataType::Float16}
                                        : ConstantData{shift.data(), DataType::Float32},
                       isa);
  std::vector<float> y(count, NAN);
  std::vector<float> source = x;
  // The in-place run works on a copy, so x stays intact for the reference.
  if (c.inPlace) {
    kernel.execute(source.data(), source.data());
    y = source;
  } else {
    kernel.execute(x.data(), y.data());
  }

  std::vector<double> expected(count), tolerance(count);
  // Channels are innermost: element (n, p, channel) sits at (n*positions + p)*channels + channel,
  // so a group is a contiguous channel slice at every position.
  const int64_t perGroup = s.channels / s.groups;
  for (int64_t n = 0; n < s.batch; ++n)
    for (int64_t g = 0; g < s.groups; ++g) {
      auto at = [&](int64_t p, int64_t c) { return (n * s.positions + p) * s.channels + g * perGroup + c; };
      double mean = 0, variance = 0;
      for (int64_t p = 0; p < s.positions; ++p)
        for (int64_t c = 0; c < perGroup; ++c) mean += x[at(p, c)];
      mean /= static_cast<double>(s.positions * perGroup);
      for (int64_t p = 0; p < s.positions; ++p)
        for (int64_t c = 0; c < perGroup; ++c) variance += std::pow(x[at(p, c)] - mean, 2);
      variance /= static_cast<double>(s.positions * perGroup);
      for (int64_t p = 0; p < s.positions; ++p)
        for (int64_t c = 0; c < perGroup; ++c) {
          const int64_t i = at(p, c);
          // Epsilon is added inside the square root, next to the variance.
          double v = (x[i] - mean) / std::sqrt(variance + s.epsilon) * scale[g * perGroup + c] + shift[g * perGroup + c];
          if (s.silu) v = testing::siluReference(v);
          expected[i] = v;
          // Inputs near 1000 carry float32 rounding of ~6e-5 each, a few hundredths of the spread.
          tolerance[i] = 2e-5 + 4e-7 * std::abs(offset);
        }
    }
  EXPECT_TRUE(allClose(y, expected, tolerance)) << kernel.describe();
}

const Case cases[] = {
    {"group norm, ten channels a group", NormalizationSpec::groupNorm(2, 37, 40, 4, 1e-5f)},
    {"group norm, 32 groups split across threads", NormalizationSpec::groupNorm(1, 300, 64, 32, 1e-5f)},
    {"group norm with silu, channels off the vector width", NormalizationSpec::groupNorm(2, 290, 51, 3, 1e-5f, true),
     0.0f, true},
    {"group norm in place", NormalizationSpec::groupNorm(2, 400, 96, 32, 1e-6f, true), 0.0f, false, true},
    {"layer norm", NormalizationSpec::layerNorm(33, 100, 1e-5f)},
    {"layer norm of wide rows in place", NormalizationSpec::layerNorm(5, 1283, 1e-5f), 0.0f, true, true},
    {"large mean", NormalizationSpec::groupNorm(2, 300, 32, 8, 1e-5f), 1000.0f},
    {"large mean, layer norm", NormalizationSpec::layerNorm(20, 77, 1e-5f), 1000.0f},
    {"single value per group", NormalizationSpec::layerNorm(4, 1, 1e-5f)},
};

// Test names join the case and the instruction set's name.
INSTANTIATE_TEST_SUITE_P(Kernels, NormalizationCases,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(Isa::Avx2, Isa::Avx512)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  isaName(std::get<1>(info.param));
                         });

TEST(Normalization, ConstantInputGivesTheShift) {
  // Zero variance: the epsilon keeps the result finite.
  std::vector<float> x(2 * 64 * 32, 7.0f), y(x.size());
  Normalization(NormalizationSpec::groupNorm(2, 64, 32, 4, 1e-5f)).execute(x.data(), y.data());
  // The kernel is built without scale or shift, and a zero deviation gives exactly 0, so exact
  // equality is required.
  for (float v : y) ASSERT_EQ(v, 0.0f);
}

// Each of these specs must be refused at construction rather than at execute.
TEST(Normalization, RejectsImpossibleGroupings) {
  EXPECT_THROW(Normalization(NormalizationSpec::groupNorm(1, 4, 30, 4, 1e-5f)), EngineError);
  EXPECT_THROW(Normalization(NormalizationSpec::groupNorm(1, 0, 32, 4, 1e-5f)), EngineError);
  EXPECT_THROW(Normalization(NormalizationSpec::layerNorm(3, 8, -1.0f)), EngineError);
}

}  // namespace
}  // namespace tavik::engine::kernels
