/*
 * Checks the binary16 conversions in both directions. Values a half can hold must map to their
 * exact bit patterns and back, and all other values must round to nearest even. The bulk
 * pointer-and-count overloads must agree with the scalar ones on all 65536 patterns. A Float16
 * graph constant must hold the rounded value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/half.h"
#include "test_support.h"

namespace tavik::engine {
namespace {

// Pairs a float with the half bit pattern that represents it exactly, so each case must convert
// both ways.
struct HalfCase {
  float value;
  uint16_t bits;
};

TEST(Half, ConvertsKnownValuesBothWays) {
  const HalfCase cases[] = {
      {0.0f, 0x0000},          {-0.0f, 0x8000},         {1.0f, 0x3c00},       {-2.0f, 0xc000},
      {65504.0f, 0x7bff},      {0.5f, 0x3800},          {6.103515625e-5f, 0x0400},  // smallest normal
      {5.9604644775390625e-8f, 0x0001},                  // smallest subnormal
      {INFINITY, 0x7c00},      {-INFINITY, 0xfc00},     {0.333251953125f, 0x3555},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    // EXPECT_EQ on floats treats -0.0f and 0.0f as equal, so only the bit comparison above checks
    // the sign of zero.
    EXPECT_EQ(halfToFloat(c.bits), c.value) << c.bits;
  }
}

// Near 1.0, half values are 1/1024 apart, so 1 + 1/2048 and 1 + 3/2048 are exact ties. 65520 is
// the tie between 65504 and the next step, 65536, which overflows to infinity. The smallest
// subnormal is 2^-24, about 5.96e-8, so 1e-8 lies below half of it and 3.0e-8 lies above.
TEST(Half, RoundsToNearestEven) {
  const std::pair<float, float> cases[] = {
      {1.0f + 1.0f / 2048, 1.0f},                 // halfway, rounds to even (down)
      {1.0f + 3.0f / 2048, 1.0f + 2.0f / 1024},   // halfway, rounds to even (up)
      {1.0f + 1.1f / 2048, 1.0f + 1.0f / 1024},   // above halfway
      {65519.0f, 65504.0f},                       // below the overflow threshold
      {65520.0f, INFINITY},                       // halfway to the next power: overflows
      {1e-8f, 0.0f},                              // below half the smallest subnormal
      {3.0e-8f, 5.9604644775390625e-8f},          // just above half the smallest subnormal
      {0.1f, 0.0999755859375f},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(roundToHalf(in), out) << in;
  EXPECT_TRUE(std::isnan(roundToHalf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(Half, BulkConversionMatchesScalarOnEveryHalf) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> floats(all.size());
  halfToFloat(all.data(), floats.data(), all.size());
  std::vector<uint16_t> back(all.size());
  floatToHalf(floats.data(), back.data(), floats.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const float scalar = halfToFloat(all[i]);
    // NaN compares unequal to itself, so NaN patterns are only checked to stay NaN, and their
    // round trip is not compared.
    if (std::isnan(scalar)) {
      EXPECT_TRUE(std::isnan(floats[i]));
      continue;
    }
    ASSERT_EQ(floats[i], scalar) << i;
    // Every other pattern, including -0 (0x8000) and both infinities, must come back with the same
    // bits.
    ASSERT_EQ(back[i], all[i]) << i;
    ASSERT_EQ(floatToHalf(scalar), all[i]) << i;
  }
  // Odd lengths take the scalar tail.
  std::vector<float> values{0.1f, 0.2f, 0.3f, 1e5f, -1e-7f, 7.0f, 8.0f, 9.0f, 10.5f, 11.25f, 0.7f};
  std::vector<uint16_t> halves(values.size());
  floatToHalf(values.data(), halves.data(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(halves[i], floatToHalf(values[i])) << values[i];
}

TEST(Half, Float16ConstantsHoldRoundedValues) {
  Graph graph;
  Tensor scalar = graph.constant(0.7071067811865475, DataType::Float16);
  Tensor asFloat = graph.cast(scalar, DataType::Float32);
  EXPECT_EQ(testing::evaluate(graph, asFloat), std::vector<float>{roundToHalf(0.70710678f)});
  // Arithmetic on float16 values sees the rounded constant: 0.1 (f16) * 10 != 1.
  Tensor tenth = graph.constant(0.1, Shape{2}, DataType::Float16);
  Tensor product = graph.multiplication(graph.cast(tenth, DataType::Float32), graph.constant(10.0, DataType::Float32));
  EXPECT_EQ(testing::evaluate(graph, product), (std::vector<float>{0.999755859375f, 0.999755859375f}));
}

}  // namespace
}  // namespace tavik::engine
