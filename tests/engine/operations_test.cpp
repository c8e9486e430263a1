// Each operation on small hand-checked cases, through the reference executor, the optimised one
// giving the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::evaluate;
using testing::floatBytes;
using testing::floatData;

// Wraps the values' raw bytes as a Float32 constant of the given shape; callers pass as many
// values as the shape holds.
Tensor floats(Graph& g, std::vector<float> values, Shape shape) {
  return g.constant(floatBytes(values), std::move(shape), DataType::Float32);
}

// Gives n consecutive values from start, so iota(3) is {1, 2, 3}, and every element is distinct in
// the expected outputs.
std::vector<float> iota(int64_t n, float start = 1) {
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const std::string& what) {
  // Asserting the size first prevents indexing past either vector. An ASSERT inside a helper
  // returns only from the helper, so the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
}

struct BroadcastCase {
  Shape a, b, out;
  std::vector<float> sum;
};

// Shapes align from the right and size-1 axes stretch. For example, [2, 1] holding {1, 2} plus [1,
// 3] holding {1, 2, 3} gives rows 2, 3, 4 and 3, 4, 5. The empty shape is a scalar with one
// element.
TEST(Operations, BinaryOperandsBroadcast) {
  const BroadcastCase cases[] = {
      {{2, 3}, {3}, {2, 3}, {2, 4, 6, 5, 7, 9}},
      {{2, 1}, {1, 3}, {2, 3}, {2, 3, 4, 3, 4, 5}},
      {{}, {2}, {2}, {2, 3}},
      {{3}, {2, 1, 1}, {2, 1, 3}, {2, 3, 4, 3, 4, 5}},
      {{2, 1, 2}, {3, 1}, {2, 3, 2}, {2, 3, 3, 4, 4, 5, 4, 5, 5, 6, 6, 7}},
  };
  for (const auto& c : cases) {
    Graph g;
    Tensor sum = g.addition(floats(g, iota(elementCount(c.a)), c.a), floats(g, iota(elementCount(c.b)), c.b));
    EXPECT_EQ(sum.shape(), c.out) << shapeString(c.a) << " + " << shapeString(c.b);
    EXPECT_EQ(evaluate(g, sum), c.sum) << shapeString(c.a) << " + " << shapeString(c.b);
  }
}

struct ElementwiseCase {
  const char* name;
  // Receives both operands; unary cases ignore one of them.
  std::function<Tensor(Graph&, Tensor, Tensor)> build;
  std::vector<float> want;
};

TEST(Operations, ElementwiseValues) {
  // The values include negatives, fractions and halves. That gives round its ties at -2.5, 0.5 and
  // 2.5, and gives squareRoot a -4 that maximum clamps to 0 first.
  const std::vector<float> x{-2.5f, -0.4f, 0.5f, 2.5f}, y{2, -4, 0.25f, 5};
  const ElementwiseCase cases[] = {
      {"subtraction", [](Graph& g, Tensor a, Tensor b) { return g.subtraction(a, b); }, {-4.5f, 3.6f, 0.25f, -2.5f}},
      {"multiplication", [](Graph& g, Tensor a, Tensor b) { return g.multiplication(a, b); }, {-5, 1.6f, 0.125f, 12.5f}},
      {"division", [](Graph& g, Tensor a, Tensor b) { return g.division(a, b); }, {-1.25f, 0.1f, 2, 0.5f}},
      {"maximum", [](Graph& g, Tensor a, Tensor b) { return g.maximum(a, b); }, {2, -0.4f, 0.5f, 5}},
      {"round halves away from zero", [](Graph& g, Tensor a, Tensor) { return g.round(a); }, {-3, -0.0f, 1, 3}},
      {"squareRoot", [](Graph& g, Tensor, Tensor b) { return g.squareRoot(g.maximum(b, g.constant(0.0, DataType::Float32))); },
       {std::sqrt(2.0f), 0, 0.5f, std::sqrt(5.0f)}},
      {"exponent", [](Graph& g, Tensor a, Tensor) { return g.exponent(a); },
       {std::exp(-2.5f), std::exp(-0.4f), std::exp(0.5f), std::exp(2.5f)}},
      {"sigmoid", [](Graph& g, Tensor a, Tensor) { return g.sigmoid(a); },
       {1 / (1 + std::exp(2.5f)), 1 / (1 + std::exp(0.4f)), 1 / (1 + std::exp(-0.5f)), 1 / (1 + std::exp(-2.5f))}},
      {"tanh", [](Graph& g, Tensor a, Tensor) { return g.tanh(a); },
       {std::tanh(-2.5f), std::tanh(-0.4f), std::tanh(0.5f), std::tanh(2.5f)}},
      {"erf", [](Graph& g, Tensor a, Tensor) { return g.erf(a); },
       {std::erf(-2.5f), std::erf(-0.4f), std::erf(0.5f), std::erf(2.5f)}},
      {"sin", [](Graph& g, Tensor a, Tensor) { return g.sin(a); },
       {std::sin(-2.5f), std::sin(-0.4f), std::sin(0.5f), std::sin(2.5f)}},
      {"cos", [](Graph& g, Tensor a, Tensor) { return g.cos(a); },
       {std::cos(-2.5f), std::cos(-0.4f), std::cos(0.5f), std::cos(2.5f)}},
      {"clamp with broadcast bounds",
       [](Graph& g, Tensor a, Tensor) {
         return g.clamp(a, g.constant(-1.0, Shape{1}, DataType::Float32), g.constant(1.0, Shape{1}, DataType::Float32));
       },
       {-1, -0.4f, 0.5f, 1}},
  };
  for (const auto& c : cases) {
    Graph g;
    Tensor out = c.build(g, floats(g, x, {4}), floats(g, y, {4}));
    // Every case shares one absolute tolerance of 1e-6, checked against standard library results
    // computed in float.
    expectNear(evaluate(g, out), c.want, 1e-6f, c.name);
  }
}

TEST(Operations, IntegerArithmeticIsExactAndSafe) {
  Graph g;
  auto ints = [&](std::vector<int32_t> v) {
    std::vector<std::byte> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return g.constant(b, Shape{static_cast<int64_t>(v.size())}, DataType::Int32);
  };
  // 16777217 is 2^24 + 1, the first integer that float32 cannot hold.
  Tensor a = ints({16777217, 7, -7, 5}), b = ints({1, 2, 2, 0});
  // evaluate yields floats, so the sum 16777218 (2^24 + 2) appears exactly. The literal
  // 16777217.0f in the division check rounds to 16777216, so only the int32 view below proves
  // exactness.
  EXPECT_EQ(evaluate(g, g.addition(a, b)), (std::vector<float>{16777218.0f, 9, -5, 5}));
  // Division truncates; by zero gives 0 instead of trapping.
  EXPECT_EQ(evaluate(g, g.division(a, b)), (std::vector<float>{16777217.0f, 3, -3, 0}));
  // int32 stays exact beyond float precision: 16777217 survives the round trip.
  Graph exact;
  // A double holds 16777217 exactly, so the constant starts from the exact value.
  Tensor big = exact.constant(16777217.0, Shape{1}, DataType::Int32);
  CommandQueue queue(testing::testDevice());
  // Taking the maximum with 0 routes the value through an int32 operation without changing it.
  std::vector<Tensor> targets{exact.maximum(big, exact.constant(0.0, DataType::Int32))};
  // view<int32_t> reads the result's own bytes and skips the float conversion that evaluate
  // applies.
  EXPECT_EQ(exact.run(queue, {}, targets)[0].view<int32_t>()[0], 16777217);
}

TEST(Operations, CastsRoundAndSaturate) {
  Graph g;
  Tensor x = floats(g, {300.0f, -5.0f, 127.9f, 0.5f, NAN, 1e10f}, {6});
  // Casting float to uint8 saturates at 0 and 255 and drops fractions. So 127.9 gives 127, 0.5
  // gives 0, NaN gives 0 and 1e10 gives 255.
  EXPECT_EQ(evaluate(g, g.cast(x, DataType::UInt8)), (std::vector<float>{255, 0, 127, 0, 0, 255}));
  // The int32 maximum 2147483647 has no float32 form, so both the literal and the converted result
  // read as 2147483648.
  EXPECT_EQ(evaluate(g, g.cast(x, DataType::Int32)), (std::vector<float>{300, -5, 127, 0, 0, 2147483647.0f}));
  Tensor fine = floats(g, {0.1f, 65519.0f, 1.0f + 1.0f / 2048}, {3});
  // Going through Float16 and back, 0.1 becomes 0.0999755859375. 65519 stays below the overflow
  // tie and gives 65504. The tie 1 + 1/2048 goes to the even value, 1.
  EXPECT_EQ(evaluate(g, g.cast(g.cast(fine, DataType::Float16), DataType::Float32)),
            (std::vector<float>{0.0999755859375f, 65504.0f, 1.0f}));
  // The picture tail: clamp, scale, round, cast.
  Tensor pixels = floats(g, {1.2f, -0.3f, 0.25f}, {3});
  // Clamping gives 1, 0 and 0.25, and scaling gives 255, 0 and 63.75. Rounding before the cast
  // turns 63.75 into 64, where a bare cast would drop the fraction and give 63.
  Tensor bytes = g.cast(g.round(g.multiplication(g.clamp(pixels, g.constant(0.0, Shape{1}, DataType::Float32),
                                                         g.constant(1.0, Shape{1}, DataType::Float32)),
                                                 g.constant(255.0, DataType::Float32))),
                        DataType::UInt8);
  EXPECT_EQ(evaluate(g, bytes), (std::vector<float>{255, 0, 64}));
}

struct ShapeCase {
  const char* name;
  std::function<Tensor(Graph&, Tensor)> build;
  Shape shape;
  std::vector<float> want;
};

// x[i][j][k] holds 12i + 4j + k + 1. slice takes an axis, a start and a length, so slice(x, 1, 1,
// 1) keeps j = 1 and gives 5 to 8 and 17 to 20.
TEST(Operations, ShapeOperations) {
  // x = 1..24 as [2, 3, 4]
  const ShapeCase cases[] = {
      {"reshape with inferred axis", [](Graph& g, Tensor x) { return g.reshape(x, {4, -1}); }, {4, 6}, iota(24)},
      {"transpose last two", [](Graph& g, Tensor x) { return g.slice(g.transpose(x, 1, 2), 0, 0, 1); }, {1, 4, 3},
       {1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}},
      {"transpose outer axes", [](Graph& g, Tensor x) { return g.slice(g.transpose(x, 0, -1), 0, 1, 1); }, {1, 3, 2},
       {2, 14, 6, 18, 10, 22}},
      {"expandDims", [](Graph& g, Tensor x) { return g.expandDims(x, -1); }, {2, 3, 4, 1}, iota(24)},
      {"slice middle axis", [](Graph& g, Tensor x) { return g.slice(x, 1, 1, 1); }, {2, 1, 4},
       {5, 6, 7, 8, 17, 18, 19, 20}},
      {"slice negative start", [](Graph& g, Tensor x) { return g.slice(x, -1, -1, 1); }, {2, 3, 1},
       {4, 8, 12, 16, 20, 24}},
      {"split second half", [](Graph& g, Tensor x) { return g.split(x, 2, 2)[1]; }, {2, 3, 2},
       {3, 4, 7, 8, 11, 12, 15, 16, 19, 20, 23, 24}},
      {"concat along middle axis",
       [](Graph& g, Tensor x) {
         // The parts come in reverse order, j = 2 before j = 0, so the output 9 to 12 then 1 to 4
         // shows that concat keeps argument order.
         std::vector<Tensor> parts{g.slice(x, 1, 2, 1), g.slice(x, 1, 0, 1)};
         return g.concat(parts, 1);
       },
       {2, 2, 4}, {9, 10, 11, 12, 1, 2, 3, 4, 21, 22, 23, 24, 13, 14, 15, 16}},
      {"broadcast", [](Graph& g, Tensor x) { return g.broadcast(g.slice(g.slice(x, 0, 0, 1), 1, 0, 1), {2, 2, 4}); },
       {2, 2, 4}, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
  };
  // transpose(x, 0, -1) swaps the first and last axes. Its slice at index 1 therefore holds
  // x[i][j][1] = 12i + 4j + 2 at [0][j][i], which reads 2, 14, 6, 18, 10, 22.
  for (const auto& c : cases) {
    Graph g;
    Tensor out = c.build(g, floats(g, iota(24), {2, 3, 4}));
    EXPECT_EQ(out.shape(), c.shape) << c.name;
    EXPECT_EQ(evaluate(g, out), c.want) << c.name;
  }
}

TEST(Operations, GatherAlongAxis) {
  Graph g;
  // A table of 4 rows of 2 channels, gathered by token ids broadcast over the channels.
  Tensor table = floats(g, {10, 11, 20, 21, 30, 31, 40, 41}, {1, 4, 2});
  // Ids 3, 0 and 2 pick the rows 40 41, 10 11 and 30 31. Broadcasting the ids to [1, 3, 2] gives
  // one index per output element, the same index for both channels.
  std::vector<int32_t> ids{3, 0, 2};
  // Three int32 ids take 12 bytes.
  std::vector<std::byte> idBytes(12);
  std::memcpy(idBytes.data(), ids.data(), 12);
  Tensor tokens = g.constant(idBytes, Shape{1, 3, 1}, DataType::Int32);
  Tensor rows = g.gatherAlongAxis(1, table, g.broadcast(tokens, {1, 3, 2}));
  EXPECT_EQ(rows.shape(), (Shape{1, 3, 2}));
  EXPECT_EQ(evaluate(g, rows), (std::vector<float>{40, 41, 10, 11, 30, 31}));
  // Last axis as -1, a negative index counting from the end.
  Tensor list = floats(g, {5, 6, 7, 8}, {4});
  std::vector<int32_t> at{-1, 1};
  std::vector<std::byte> atBytes(8);
  std::memcpy(atBytes.data(), at.data(), 8);
  // The gather picks 8 for index -1 and 6 for index 1.
  Tensor picked = g.gatherAlongAxis(-1, list, g.constant(atBytes, Shape{2}, DataType::Int32));
  EXPECT_EQ(evaluate(g, picked), (std::vector<float>{8, 6}));
}

TEST(Operations, MeanAndPopulationVarianceKeepAxes) {
  Graph g;
  Tensor x = floats(g, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2});
  // The mean over axes 1 and 2 keeps both axes as size 1. The blocks 1 to 4 and 5 to 8 average 2.5
  // and 6.5.
  Tensor m = g.mean(x, {1, 2});
  // This is population variance, which divides by n. The pair (1, 2) has mean 1.5 and variance
  // 0.25, where dividing by n - 1 would give 0.5.
  Tensor v = g.variance(x, {-1});
  EXPECT_EQ(m.shape(), (Shape{2, 1, 1}));
  EXPECT_EQ(v.shape(), (Shape{2, 2, 1}));
  EXPECT_EQ(evaluate(g, m), (std::vector<float>{2.5f, 6.5f}));
  EXPECT_EQ(evaluate(g, v), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
  // Over 1 to 8 the mean is 4.5. The squared deviations 12.25, 6.25, 2.25 and 0.25, each counted
  // twice, sum to 42, and 42 / 8 = 5.25.
  EXPECT_EQ(evaluate(g, g.variance(x, {0, 1, 2})), (std::vector<float>{5.25f}));
  // With epsilon 0, each pair normalises to -1 and 1. The per-channel scale {2, 1} and offset {0,
  // 10} then give -2 and 11.
  Tensor n = g.normalization(x, g.mean(x, {2}), g.variance(x, {2}), floats(g, {2, 1}, {2}), floats(g, {0, 10}, {2}), 0);
  expectNear(evaluate(g, n), {-2, 11, -2, 11, -2, 11, -2, 11}, 1e-5f, "normalization");
}

TEST(Operations, SoftMaxOverAnyAxis) {
  Graph g;
  // Within each row the two values differ by 1. The third row expects 0.5 each, even though
  // exp(1000) on its own overflows float.
  Tensor x = floats(g, {0, 1, 2, 3, 1000, 1000}, {3, 2});
  const float e = std::exp(1.0f);
  expectNear(evaluate(g, g.softMax(x, -1)), {1 / (1 + e), e / (1 + e), 1 / (1 + e), e / (1 + e), 0.5f, 0.5f}, 1e-6f,
             "last axis, large values");
  std::vector<float> axis0 = evaluate(g, g.softMax(x, 0));
  EXPECT_NEAR(axis0[0] + axis0[2] + axis0[4], 1.0f, 1e-6f);
  // Column 0 holds 0, 2 and 1000 at flat indices 0, 2 and 4, so 1000 takes nearly all of the
  // column.
  EXPECT_NEAR(axis0[4], 1.0f, 1e-6f);
}

// A plain triple loop the blocked product is checked against.
std::vector<float> naiveProduct(const std::vector<float>& a, const std::vector<float>& b, int64_t batches, bool shareB,
                                int64_t m, int64_t k, int64_t n) {
  // Sums in double; with shareB, a single [k, n] b serves every batch.
  std::vector<float> c(batches * m * n, 0);
  for (int64_t bi = 0; bi < batches; ++bi)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (int64_t p = 0; p < k; ++p) sum += a[(bi * m + i) * k + p] * b[((shareB ? 0 : bi) * k + p) * n + j];
        c[(bi * m + i) * n + j] = static_cast<float>(sum);
      }
  return c;
}

// Values are drawn from [-1, 1] with a fixed seed. The 1e-4 tolerance allows for rounding
// differences against the double-accumulated reference.
TEST(Operations, MatrixMultiplicationAcrossTileSizes) {
  struct Case { int64_t batches, m, k, n; bool shareB; };
  // Sizes below, at and above the 4-row, 16-column, 32-row and 256-column blocks.
  const Case cases[] = {{1, 1, 1, 1, false}, {2, 3, 5, 7, false}, {1, 4, 16, 16, false}, {3, 33, 20, 17, true},
                        {1, 77, 64, 300, false}, {2, 1, 320, 260, true}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (const auto& c : cases) {
    std::vector<float> a(c.batches * c.m * c.k), b((c.shareB ? 1 : c.batches) * c.k * c.n);
    for (float& v : a) v = uniform(random);
    for (float& v : b) v = uniform(random);
    Graph g;
    Tensor ta = floats(g, a, {c.batches, c.m, c.k});
    // A rank-2 b is broadcast across a's batch axis.
    Tensor tb = c.shareB ? floats(g, b, {c.k, c.n}) : floats(g, b, {c.batches, c.k, c.n});
    Tensor product = g.matrixMultiplication(ta, tb);
    EXPECT_EQ(product.shape(), (Shape{c.batches, c.m, c.n}));
    expectNear(evaluate(g, product), naiveProduct(a, b, c.batches, c.shareB, c.m, c.k, c.n), 1e-4f,
               "product " + std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n));
  }
}

TEST(Operations, MatrixMultiplicationBroadcastsBatchAxes) {
  Graph g;
  // a's batch [2, 1] and b's batch [3] broadcast to [2, 3]. The rows (1, 2) and (3, 4) times
  // identity, twice identity and all-ones give 1 2, 2 4, 3 3 and 3 4, 6 8, 7 7.
  Tensor a = floats(g, {1, 2, 3, 4}, {2, 1, 1, 2});     // batch [2, 1]
  Tensor b = floats(g, {1, 0, 0, 1, 2, 0, 0, 2, 1, 1, 1, 1}, {3, 2, 2});  // batch [3]
  Tensor c = g.matrixMultiplication(a, b);
  EXPECT_EQ(c.shape(), (Shape{2, 3, 1, 2}));
  EXPECT_EQ(evaluate(g, c), (std::vector<float>{1, 2, 2, 4, 3, 3, 3, 4, 6, 8, 7, 7}));
}

// Direct convolution, NHWC x OIHW, the obvious way.
std::vector<float> naiveConvolution(const std::vector<float>& x, const Shape& xs, const std::vector<float>& w,
                                    const Shape& ws, const Convolution2DDescriptor& d, const Shape& out) {
  std::vector<float> y(elementCount(out), 0);
  // Weights are laid out as [out, in per group, height, width]. Output channel o belongs to group
  // o / groupOut and reads the input channels from g * ws[1] through g * ws[1] + ws[1] - 1.
  const int64_t groupOut = ws[0] / d.groups;
  for (int64_t n = 0; n < out[0]; ++n)
    for (int64_t oy = 0; oy < out[1]; ++oy)
      for (int64_t ox = 0; ox < out[2]; ++ox)
        for (int64_t o = 0; o < out[3]; ++o) {
          double sum = 0;
          const int64_t g = o / groupOut;
          for (int64_t i = 0; i < ws[1]; ++i)
            for (int64_t ky = 0; ky < ws[2]; ++ky)
              for (int64_t kx = 0; kx < ws[3]; ++kx) {
                // The input position is the output position times stride, minus leading padding,
                // plus the tap index times dilation. Taps that land outside the input are skipped,
                // which acts as zero padding.
                const int64_t iy = oy * d.strideY - d.paddingTop + ky * d.dilationY;
                const int64_t ix = ox * d.strideX - d.paddingLeft + kx * d.dilationX;
                if (iy < 0 || ix < 0 || iy >= xs[1] || ix >= xs[2]) continue;
                sum += x[((n * xs[1] + iy) * xs[2] + ix) * xs[3] + g * ws[1] + i] *
                       w[((o * ws[1] + i) * ws[2] + ky) * ws[3] + kx];
              }
          y[((n * out[1] + oy) * out[2] + ox) * out[3] + o] = static_cast<float>(sum);
        }
  return y;
}

TEST(Operations, ConvolutionMatchesDirectLoops) {
  struct Case { Shape x, w; Convolution2DDescriptor d; Shape out; };
  // Builds a descriptor with equal padding on all four sides and the same stride and dilation on
  // both axes.
  auto pad = [](int p, int stride = 1, int dilation = 1, int groups = 1) {
    Convolution2DDescriptor d;
    d.paddingLeft = d.paddingRight = d.paddingTop = d.paddingBottom = p;
    d.strideX = d.strideY = stride;
    d.dilationX = d.dilationY = dilation;
    d.groups = groups;
    return d;
  };
  Convolution2DDescriptor uneven;
  uneven.paddingLeft = 0, uneven.paddingRight = 1, uneven.paddingTop = 1, uneven.paddingBottom = 0;
  uneven.strideX = 2;
  // Each expected size follows (in + both paddings - dilation * (kernel - 1) - 1) / stride + 1.
  // With stride 2 on 8, padding 1 and kernel 3, that is (8 + 2 - 2 - 1) / 2 + 1 = 4. The uneven
  // case's width is (5 + 1 - 2 - 1) / 2 + 1 = 2.
  const Case cases[] = {
      {{1, 3, 3, 1}, {1, 1, 3, 3}, pad(1), {1, 3, 3, 1}},
      {{2, 5, 6, 3}, {4, 3, 3, 3}, pad(1), {2, 5, 6, 4}},
      {{1, 8, 8, 4}, {6, 4, 3, 3}, pad(1, 2), {1, 4, 4, 6}},
      {{1, 7, 7, 2}, {3, 2, 3, 3}, pad(2, 1, 2), {1, 7, 7, 3}},
      {{1, 4, 4, 6}, {4, 3, 1, 1}, pad(0, 1, 1, 2), {1, 4, 4, 4}},
      {{1, 5, 5, 2}, {2, 2, 2, 3}, uneven, {1, 5, 2, 2}},
  };
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (const auto& c : cases) {
    std::vector<float> x(elementCount(c.x)), w(elementCount(c.w));
    for (float& v : x) v = uniform(random);
    for (float& v : w) v = uniform(random);
    Graph g;
    Tensor y = g.convolution2D(floats(g, x, c.x), floats(g, w, c.w), c.d);
    // ASSERT so that a wrong shape stops the test before the reference indexes with the expected
    // shape.
    ASSERT_EQ(y.shape(), c.out) << shapeString(c.x) << " * " << shapeString(c.w);
    expectNear(evaluate(g, y), naiveConvolution(x, c.x, w, c.w, c.d, c.out), 1e-4f,
               shapeString(c.x) + " * " + shapeString(c.w));
  }
}

TEST(Operations, ResizeNearest) {
  Graph g;
  // x holds 1 to 16 as a 4 x 4 picture. With corners aligned, the step is (4 - 1) / (2 - 1) = 3,
  // so the outputs take pixels 0 and 3 on each axis: 1, 4, 13, 16.
  Tensor x = floats(g, iota(16), {1, 4, 4, 1});
  // Upsampling by 2 with centred results: each pixel becomes a 2 x 2 block.
  Tensor small = floats(g, {1, 2, 3, 4}, {1, 2, 2, 1});
  EXPECT_EQ(evaluate(g, g.resizeNearest(small, 4, 4, true, false)),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  // Downsampling by 2, centred: sample position 2i + 0.5 rounds up to pixel 2i + 1.
  EXPECT_EQ(evaluate(g, g.resizeNearest(x, 2, 2, true, false)), (std::vector<float>{6, 8, 14, 16}));
  // Without centring: pixel 2i.
  EXPECT_EQ(evaluate(g, g.resizeNearest(x, 2, 2, false, false)), (std::vector<float>{1, 3, 9, 11}));
  // Corners aligned: the corner pixels map onto each other.
  EXPECT_EQ(evaluate(g, g.resizeNearest(x, 2, 2, false, true)), (std::vector<float>{1, 4, 13, 16}));
}

}  // namespace
}  // namespace tavik::engine
