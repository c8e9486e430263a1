/*
 * Checks the vector unary kernels, the softmax row kernel and float-to-bfloat16 conversion, per
 * instruction set, against double-precision references. Each row of the function table picks its
 * array kernel through a member pointer into the SimdKernels table, and gives the range to sweep
 * and the error allowed. The parameterised suites pair every row with AVX2 and AVX-512 and skip
 * any set this machine lacks. Error is counted in units in the last place, using an integer
 * ordering of float bit patterns. The threaded entry points must match the single-call loops bit
 * for bit, even when they write in place.
 */
#include "engine/kernels/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/kernels/simd_table.h"
#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

int64_t orderedBits(float x) {
  int32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits < 0 ? -static_cast<int64_t>(bits & 0x7fffffff) : bits;
}

// Distance in units in the last place between the result and the correctly rounded value.
int64_t ulpDistance(float actual, double exact) {
  // The reference is first rounded to float, so a result equal to the correctly rounded value
  // scores 0.
  const float rounded = static_cast<float>(exact);
  if (std::isnan(rounded)) return std::isnan(actual) ? 0 : INT64_MAX;
  // An infinity has no finite neighbours to count, so it scores 0 only when result and rounded
  // reference are the same infinity; any other mix scores the maximum.
  if (std::isinf(rounded) || std::isinf(actual)) return actual == rounded ? 0 : INT64_MAX;
  return std::abs(orderedBits(actual) - orderedBits(rounded));
}

// One accuracy case. `loop` picks this function's array kernel in whichever ISA table it is
// applied to, `id` names it in UnaryFunction, `exact` is the double reference, `low` and `high`
// bound the uniform sweep, and `ulps` is the largest distance accepted.
struct Function {
  const char* name;
  UnaryArrayFunction SimdKernels::*loop;
  UnaryFunction id;
  double (*exact)(double);
  float low, high;
  int64_t ulps;
  // Below this magnitude of the exact result an absolute error of absoluteSlack is accepted
  // (sin and cos near their zeros, where the reduction's absolute error dominates).
  double absoluteSlack = 0;
};

// Makes gtest print a parameter by its function name rather than as raw bytes.
void PrintTo(const Function& f, std::ostream* os) { *os << f.name; }

double sigmoidExact(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double siluExact(double x) { return testing::siluReference(x); }
// erfc(-x/sqrt(2)) equals 1 + erf(x/sqrt(2)). At x = -14 the erf form would give erf = -1 in
// double and cancel to 0, while erfc keeps the tiny tail.
double geluExact(double x) {
  // x Phi(x) with the tail from erfc, as exact as double gets.
  return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}
double expExact(double x) { return std::exp(x); }
double tanhExact(double x) { return std::tanh(x); }
double erfExact(double x) { return std::erf(x); }
double sinExact(double x) { return std::sin(x); }
double cosExact(double x) { return std::cos(x); }

// exp's upper bound lies past ln(FLT_MAX), about 88.7, so the sweep also checks that overflow
// gives the same infinity as the rounded reference. Only sin and cos give the eighth field, their
// absolute slack, and their wide range exercises argument reduction.
const Function functions[] = {
    {"exp", &SimdKernels::exp, UnaryFunction::Exp, expExact, -105.0f, 90.0f, 2},
    {"sigmoid", &SimdKernels::sigmoid, UnaryFunction::Sigmoid, sigmoidExact, -110.0f, 40.0f, 3},
    {"silu", &SimdKernels::silu, UnaryFunction::SiLU, siluExact, -90.0f, 40.0f, 4},
    {"tanh", &SimdKernels::tanh, UnaryFunction::Tanh, tanhExact, -12.0f, 12.0f, 4},
    {"erf", &SimdKernels::erf, UnaryFunction::Erf, erfExact, -6.0f, 6.0f, 4},
    {"gelu", &SimdKernels::geluErf, UnaryFunction::GeluErf, geluExact, -14.0f, 8.0f, 8},
    {"sin", &SimdKernels::sin, UnaryFunction::Sin, sinExact, -10000.0f, 10000.0f, 3, 1.2e-7},
    {"cos", &SimdKernels::cos, UnaryFunction::Cos, cosExact, -10000.0f, 10000.0f, 3, 1.2e-7},
};

// Probe inputs: 20011 evenly spaced points from low up to high, 401 points 0.001 apart over [-0.2,
// 0.2], and 11 fixed values, including both signed zeros, ±1e-30 and the subnormal 1e-40. That is
// 20423 inputs, which leaves a tail of 7 past any multiple of 8 or 16.
std::vector<float> probeInputs(const Function& f) {
  std::vector<float> x;
  const int steps = 20011;  // odd, so the array ends in a partial vector
  for (int i = 0; i < steps; ++i) x.push_back(f.low + (f.high - f.low) * static_cast<float>(i) / (steps - 1));
  // Dense near zero, where relative accuracy is hardest.
  for (int i = -200; i <= 200; ++i) x.push_back(static_cast<float>(i) * 1e-3f);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, 0.55f, -0.55f, 0.75f, 4.0f, -4.0f, 10.5f})
    x.push_back(v);
  return x;
}

class VectorMath : public ::testing::TestWithParam<std::tuple<Function, Isa>> {};

TEST_P(VectorMath, FewUlpsFromExactAcrossTheRange) {
  const auto& [f, isa] = GetParam();
  if (!isaAvailable(isa)) GTEST_SKIP() << "no " << isaName(isa) << " here";
  const std::vector<float> x = probeInputs(f);
  std::vector<float> y(x.size());
  (simdKernels(isa).*f.loop)(x.data(), y.data(), static_cast<int64_t>(x.size()));
  int64_t worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double exact = f.exact(x[i]);
    int64_t d = ulpDistance(y[i], exact);
    // With a zero slack this only accepts an exact match, which already scores 0. It changes the
    // outcome only for sin and cos near their zeros, where a true value far below 1 makes a tiny
    // absolute error many ULPs.
    if (std::abs(exact) < 1.0 && std::abs(y[i] - exact) <= f.absoluteSlack) d = 0;
    // Results reached through a subnormal intermediate (e^-90 and beyond) keep fewer digits.
    if (std::abs(y[i] - exact) < 1e-43) d = 0;
    // Keeps the index of the worst input, so the failure message names it.
    if (d > worst) worst = d, worstAt = i;
  }
  EXPECT_LE(worst, f.ulps) << f.name << "(" << x[worstAt] << ") = " << y[worstAt] << ", exact "
                           << f.exact(x[worstAt]);
}

// NaN must give NaN. ±infinity and ±1e30 must land within the function's ULP budget, or give NaN
// where the reference is NaN.
TEST_P(VectorMath, SpecialValues) {
  const auto& [f, isa] = GetParam();
  if (!isaAvailable(isa)) GTEST_SKIP();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = {NAN, inf, -inf, 1e30f, -1e30f};
  std::vector<float> y(x.size());
  (simdKernels(isa).*f.loop)(x.data(), y.data(), static_cast<int64_t>(x.size()));
  EXPECT_TRUE(std::isnan(y[0])) << f.name;
  for (size_t i = 1; i < x.size(); ++i) {
    const double exact = f.exact(x[i]);
    // This is where sin and cos of ±infinity fall, since their reference is NaN.
    if (std::isnan(exact)) {
      EXPECT_TRUE(std::isnan(y[i])) << f.name << "(" << x[i] << ")";
    } else {
      EXPECT_LE(ulpDistance(y[i], exact), f.ulps) << f.name << "(" << x[i] << ") = " << y[i];
    }
  }
}

// Each (function, ISA) pair becomes its own named test, such as exp_ plus the ISA name: 8
// functions by 2 ISAs gives 16 cases per test.
INSTANTIATE_TEST_SUITE_P(Kernels, VectorMath,
                         ::testing::Combine(::testing::ValuesIn(functions),
                                            ::testing::Values(Isa::Avx2, Isa::Avx512)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  isaName(std::get<1>(info.param));
                         });

// applyUnary is given x as both input and output. It must still reproduce the single-thread loop
// bit for bit, so the work it splits must not read elements it has already overwritten.
TEST(VectorMath, ThreadedApplyMatchesTheLoopInPlace) {
  std::vector<float> x = testing::randomValues(100003, 5, -20.0f, 20.0f);
  std::vector<float> expected(x.size());
  unaryLoop(UnaryFunction::Tanh)(x.data(), expected.data(), static_cast<int64_t>(x.size()));
  applyUnary(UnaryFunction::Tanh, x.data(), x.data(), static_cast<int64_t>(x.size()));
  EXPECT_EQ(x, expected);
}

class Softmax : public ::testing::TestWithParam<Isa> {};

TEST_P(Softmax, RowsMatchDoubleReference) {
  const Isa isa = GetParam();
  if (!isaAvailable(isa)) GTEST_SKIP();
  // Lengths 1 to 4099 include rows shorter than a vector, rows of exactly 16 and 17 elements, and
  // a long row with a partial tail. Three rows are laid end to end.
  for (int64_t length : {1, 5, 16, 17, 77, 4099}) {
    SCOPED_TRACE(length);
    std::vector<float> x = testing::randomValues(3 * length, 7, -30.0f, 30.0f);
    // Scores far beyond float16 range and masked entries must neither overflow nor poison the row.
    x[0] = 1e30f;
    if (length > 2) x[2] = -std::numeric_limits<float>::infinity();
    x[length] = -1e30f;
    std::vector<float> y(x.size());
    for (int r = 0; r < 3; ++r) simdKernels(isa).softmaxRow(x.data() + r * length, y.data() + r * length, length);
    std::vector<double> expected(x.size()), tolerance(x.size());
    for (int r = 0; r < 3; ++r) {
      // The reference subtracts the row maximum before exp, so no term overflows and a -infinity
      // entry weighs exactly 0.
      double m = -INFINITY, sum = 0;
      for (int64_t i = 0; i < length; ++i) m = std::max(m, static_cast<double>(x[r * length + i]));
      for (int64_t i = 0; i < length; ++i) sum += std::exp(x[r * length + i] - m);
      for (int64_t i = 0; i < length; ++i) {
        expected[r * length + i] = std::exp(x[r * length + i] - m) / sum;
        // The 1e-9 absolute term covers weights that underflow toward zero, where the relative
        // bound alone would demand exact zeros.
        tolerance[r * length + i] = 1e-6 * expected[r * length + i] + 1e-9;
      }
    }
    EXPECT_TRUE(testing::allClose(y, expected, tolerance));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Softmax, ::testing::Values(Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isaName(info.param)); });

class BFloat16Rounding : public ::testing::TestWithParam<Isa> {};

// The expected value adds 0x7fff plus the lowest kept bit, then keeps the top 16 bits. 0x3f808000
// is an exact tie with an even kept bit, so it rounds down to 0x3f80. 0x3f818000 has an odd kept
// bit, so it rounds up to 0x3f82. 0x3fffffff becomes 0x40007fff, giving 0x4000 with a carry into
// the exponent. FLT_MAX, 0x7f7fffff, becomes 0x7f80, which is infinity.
TEST_P(BFloat16Rounding, NearestEvenLikeTheScalarRule) {
  const Isa isa = GetParam();
  if (!isaAvailable(isa)) GTEST_SKIP();
  auto fromBits = [](uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  };
  // Ties to even both ways, just above a tie, carries into the exponent, the largest finite value
  // rounding to infinity, subnormals, infinities and NaN; 19 values so the tail is partial.
  const std::vector<float> x = {1.0f, fromBits(0x3f808000), fromBits(0x3f818000), fromBits(0x3f808001),
                                fromBits(0x3fffffff), std::numeric_limits<float>::max(), 1e-40f, -1e-40f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                -2.5f, 0.0f, -0.0f, 3.14159f, 65504.0f, 1e30f, -1e-30f, 0.1f, NAN};
  std::vector<uint16_t> y(x.size());
  simdKernels(isa).toBFloat16(x.data(), y.data(), static_cast<int64_t>(x.size()));
  // The final NaN is left out of the bit rule and checked below only for being NaN.
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    uint32_t b;
    std::memcpy(&b, &x[i], 4);
    const auto expected = static_cast<uint16_t>((b + 0x7fff + ((b >> 16) & 1)) >> 16);
    // The native instruction flushes subnormal inputs to zero, which is as good for a product.
    if (std::fpclassify(x[i]) == FP_SUBNORMAL && y[i] == (b >> 16 & 0x8000)) continue;
    EXPECT_EQ(y[i], expected) << x[i];
  }
  // A NaN needs all exponent bits set and a nonzero mantissa; the second check keeps it from
  // collapsing to infinity.
  EXPECT_EQ(y.back() & 0x7f80, 0x7f80);
  EXPECT_NE(y.back() & 0x7f, 0) << "NaN must stay NaN";
}

INSTANTIATE_TEST_SUITE_P(Kernels, BFloat16Rounding, ::testing::Values(Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isaName(info.param)); });

// softmax runs in place over 64 rows of 300. It must equal the default kernel table's row kernel
// applied row by row.
TEST(Softmax, ThreadedOverRowsInPlace) {
  std::vector<float> x = testing::randomValues(64 * 300, 9, -5.0f, 5.0f);
  std::vector<float> expected(x.size());
  for (int r = 0; r < 64; ++r) simdKernels().softmaxRow(x.data() + r * 300, expected.data() + r * 300, 300);
  softmax(x.data(), x.data(), 64, 300);
  EXPECT_EQ(x, expected);
}

}  // namespace
}  // namespace tavik::engine::kernels
