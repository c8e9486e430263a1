/*
 * Checks the matrix-product kernel against a naive double-precision product. Each Case is laid out
 * in memory by makeOperand and may round B through float16. check prepares a MatMul, with B either
 * given at construction or passed at execute, optionally with a bias, runs it with an optional
 * residual and multiplier, and rebuilds every output element to compare within a tolerance scaled
 * by the summed product magnitudes. The shape and post-op tables each run in float32 and bfloat16.
 * Further tests cover specs that are refused, runs missing required inputs, and sharing of packed
 * constant weights by key.
 */
#include "engine/kernels/matmul.h"

#include <gtest/gtest.h>

#include "engine/kernels/strided_shape.h"
#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

using testing::allClose;
using testing::geluReference;
using testing::randomValues;
using testing::roundToBFloat16;
using testing::siluReference;

// How an operand lies in memory relative to its logical shape.
enum class Layout {
  Dense,
  Transposed,      // the last two axes are stored swapped
  PaddedRows,      // each row is followed by 3 unused elements
  BroadcastBatch,  // axis 0 is a stride-0 view of one matrix
  SwappedBatch,    // axes 0 and 1 of a rank-4 tensor are stored swapped (heads layout)
};

// Pairs the element buffer with the strided view that maps a logical index into it. Storage holds
// the physical shape's elements, so padded or swapped layouts leave gaps in it or reorder it.
struct Operand {
  std::vector<float> storage;
  StridedShape view;

  // Sums index times stride over the axes. With the strides makeOperand builds, a transposed [3,
  // 2] view over physical [2, 3] has strides {1, 3}, so index {2, 1} reads offset 2*1 + 1*3 = 5.
  float at(const std::vector<int64_t>& index) const {
    const Strides s = view.effectiveStrides();
    int64_t offset = 0;
    for (size_t i = 0; i < index.size(); ++i) offset += index[i] * s[i];
    return storage[offset];
  }
};

// Builds the physical shape, takes row-major strides for it, then permutes or zeroes strides so
// the view keeps the logical shape. PaddedRows turns logical [6, 10] into physical [6, 13] with
// strides {13, 1}, leaving 3 unread floats after each row. BroadcastBatch stores a single matrix
// and gives axis 0 stride 0.
Operand makeOperand(const Shape& shape, Layout layout, uint32_t seed) {
  Shape physical = shape;
  const size_t r = shape.size();
  switch (layout) {
    case Layout::Dense:
      break;
    case Layout::Transposed:
      std::swap(physical[r - 1], physical[r - 2]);
      break;
    case Layout::PaddedRows:
      physical[r - 1] += 3;
      break;
    case Layout::BroadcastBatch:
      physical[0] = 1;
      break;
    case Layout::SwappedBatch:
      std::swap(physical[0], physical[1]);
      break;
  }
  Strides strides = denseStrides(physical);
  if (layout == Layout::Transposed) std::swap(strides[r - 1], strides[r - 2]);
  if (layout == Layout::SwappedBatch) std::swap(strides[0], strides[1]);
  if (layout == Layout::BroadcastBatch) strides[0] = 0;
  // Random values fill the whole physical buffer, padding included, so the kernel gets wrong
  // results if it reads padding as data.
  return {randomValues(elementCount(physical), seed), StridedShape(shape, strides)};
}

// Separate passes its own residual buffer; InPlace starts the output as the residual and passes
// the output pointer in both places.
enum class Residual { None, Separate, InPlace };

struct Case {
  const char* name;
  Shape a, b;
  Layout aLayout = Layout::Dense, bLayout = Layout::Dense;
  // B is handed to the constructor as ConstantData and execute then receives a null B.
  bool constantB = false;
  // With constantB set, the kernel receives the raw float16 bits; the float copy keeps the rounded
  // values for the reference.
  bool halfWeights = false;
  bool bias = false;
  float scale = 1.0f;
  Activation activation = Activation::None;
  Residual residual = Residual::None;
  // The reference applies the activation as f(s*v)/s with s this value.
  float activationScale = 1.0f;
  bool multiplier = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Naive product over the broadcast batch, in double, from the values the kernel is fed.
void check(const Case& c, ComputePrecision precision) {
  SCOPED_TRACE(std::string(c.name) + (precision == ComputePrecision::BFloat16 ? " bf16" : " f32"));
  Operand a = makeOperand(c.a, c.aLayout, 1);
  Operand b = makeOperand(c.b, c.bLayout, 2);
  std::vector<uint16_t> halfB;
  // Rounds each B value through float16 in place, so the reference uses exactly the values the
  // kernel decodes. halfB keeps the bits in storage order, padding included.
  if (c.halfWeights) {
    for (float& v : b.storage) {
      halfB.push_back(testing::toHalfBits(v));
      v = testing::fromHalfBits(halfB.back());
    }
  }
  // One bias value per output column, taken from B's last axis.
  const int64_t n = c.b.back();
  const std::vector<float> bias = randomValues(n, 3);

  MatMulSpec spec{a.view, b.view, precision, c.scale, c.activation, c.residual != Residual::None,
                  c.activationScale, c.multiplier};
  std::optional<ConstantData> biasData;
  if (c.bias) biasData = ConstantData{bias.data(), DataType::Float32};
  std::unique_ptr<MatMul> kernel;
  if (c.constantB) {
    const ConstantData weights = c.halfWeights ? ConstantData{halfB.data(), DataType::Float16}
                                               : ConstantData{b.storage.data(), DataType::Float32};
    kernel = std::make_unique<MatMul>(spec, weights, biasData);
  } else {
    kernel = std::make_unique<MatMul>(spec, biasData);
  }
  const Shape out = kernel->outputShape();
  const int64_t count = elementCount(out);
  const std::vector<float> residual = randomValues(count, 4);
  const std::vector<float> multiplier = randomValues(count, 5);
  // A NaN fill makes any element the kernel leaves unwritten fail, since allClose treats a NaN
  // error as out of tolerance.
  std::vector<float> c_out(count, NAN);
  if (c.residual == Residual::InPlace) c_out = residual;

  // The kernel must not have kept the caller's B: overwrite the source after preparing.
  std::vector<float> bForRun = b.storage;
  // The 1e6 fill would push products far outside the tolerance if the kernel read this buffer
  // after construction.
  if (c.constantB) std::fill(b.storage.begin(), b.storage.end(), 1e6f);
  kernel->execute(a.storage.data(), c.constantB ? nullptr : bForRun.data(), c_out.data(),
                  c.residual == Residual::Separate ? residual.data()
                  : c.residual == Residual::InPlace ? c_out.data()
                                                    : nullptr,
                  c.multiplier ? multiplier.data() : nullptr);
  // Restores B's values so the reference below reads the originals.
  b.storage = bForRun;

  // Operands are rounded as the kernel is fed them under bfloat16, while products and sums stay in
  // double.
  auto fed = [&](float v) { return precision == ComputePrecision::BFloat16 ? roundToBFloat16(v) : v; };
  const size_t rank = out.size();
  const int64_t m = out[rank - 2], k = c.a.back();
  std::vector<double> expected(count), tolerance(count);
  std::vector<int64_t> index(rank, 0);
  // Decodes the flat position into a row-major index, last axis fastest. For out [2, 3, 4], flat
  // 17 gives {1, 1, 1}.
  for (int64_t flat = 0; flat < count; ++flat) {
    int64_t rest = flat;
    for (size_t i = rank; i-- > 0;) {
      index[i] = rest % out[i];
      rest /= out[i];
    }
    // Aligns an operand of lower rank to the output's trailing axes. A batch axis of size 1 reads
    // index 0; any other batch axis copies the output axis at the same offset. A [7, 4] B under a
    // [2, 3, 5, 4] output has no batch axes, so only its row and column are set.
    auto operandIndex = [&](const Shape& shape, int64_t row, int64_t col) {
      std::vector<int64_t> idx(shape.size());
      const size_t lead = rank - shape.size();
      for (size_t i = 0; i + 2 < shape.size(); ++i) idx[i] = shape[i] == 1 ? 0 : index[i + lead];
      idx[shape.size() - 2] = row;
      idx[shape.size() - 1] = col;
      return idx;
    };
    // The magnitude sums |product|, so the tolerance follows the size of the terms rather than a
    // sum that may cancel to almost zero.
    double sum = 0, magnitude = 0;
    for (int64_t j = 0; j < k; ++j) {
      const double p = static_cast<double>(fed(a.at(operandIndex(c.a, index[rank - 2], j)))) *
                       fed(b.at(operandIndex(c.b, j, index[rank - 1])));
      sum += p;
      magnitude += std::abs(p);
    }
    // Post-ops are applied in this order: scale, bias, activation, multiplier, residual.
    double v = c.scale * sum + (c.bias ? bias[index[rank - 1]] : 0.0);
    const double s = c.activationScale;
    if (c.activation == Activation::SiLU) v = siluReference(s * v) / s;
    if (c.activation == Activation::GeluErf) v = geluReference(s * v) / s;
    if (c.multiplier) v *= multiplier[flat];
    if (c.residual != Residual::None) v += residual[flat];
    expected[flat] = v;
    // With scale 0.125 and magnitude 8, the bound is 2e-5 * (1 + 1) + 1e-6 = 4.1e-5.
    tolerance[flat] = 2e-5 * (std::abs(c.scale) * magnitude + 1.0) + 1e-6;
  }
  (void)m;
  EXPECT_TRUE(allClose(c_out, expected, tolerance)) << kernel->describe();
}

// Positional fields after the shapes fill aLayout, bLayout, constantB and halfWeights, in that
// order. The sizes go just under and over 64, and odd sizes leave remainders.
const Case shapeCases[] = {
    {"tiny", {1, 5}, {5, 1}},
    {"inner size one", {3, 1}, {1, 4}},
    {"odd sizes", {17, 33}, {33, 9}},
    {"block sizes", {64, 64}, {64, 64}},
    {"just above block sizes", {65, 130}, {130, 47}},
    {"batched", {3, 17, 20}, {3, 20, 19}},
    {"matrix B over a batch (rows folded)", {2, 3, 5, 7}, {7, 4}},
    {"both sides broadcast", {2, 1, 5, 7}, {3, 7, 6}},
    {"B batch of one", {4, 5, 7}, {1, 7, 6}},
    {"B as stride-0 batch", {3, 5, 7}, {3, 7, 6}, Layout::Dense, Layout::BroadcastBatch},
    {"A as stride-0 batch", {3, 5, 7}, {3, 7, 6}, Layout::BroadcastBatch, Layout::Dense},
    {"A transposed", {3, 20, 17}, {3, 17, 5}, Layout::Transposed, Layout::Dense},
    {"B transposed", {2, 9, 33}, {2, 33, 12}, Layout::Dense, Layout::Transposed},
    {"padded rows, folded", {2, 6, 10}, {10, 8}, Layout::PaddedRows, Layout::Dense},
    {"padded rows on both", {2, 6, 10}, {2, 10, 8}, Layout::PaddedRows, Layout::PaddedRows},
    {"heads layout", {2, 4, 6, 8}, {2, 4, 8, 6}, Layout::SwappedBatch, Layout::SwappedBatch},
    {"constant B", {2, 19, 24}, {24, 40}, Layout::Dense, Layout::Dense, true},
    {"constant transposed float16 B", {2, 19, 24}, {24, 40}, Layout::Dense, Layout::Transposed, true, true},
    {"constant batched B", {3, 5, 24}, {3, 24, 17}, Layout::Dense, Layout::Dense, true, true},
};

class MatMulShapes : public ::testing::TestWithParam<std::tuple<Case, ComputePrecision>> {};

TEST_P(MatMulShapes, MatchesNaiveProduct) { check(std::get<0>(GetParam()), std::get<1>(GetParam())); }

// Each test is named after its case and precision; for example, "odd sizes" in bfloat16 becomes
// odd_sizes_bf16.
INSTANTIATE_TEST_SUITE_P(Kernels, MatMulShapes,
                         ::testing::Combine(::testing::ValuesIn(shapeCases),
                                            ::testing::Values(ComputePrecision::Float32,
                                                              ComputePrecision::BFloat16)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  testing::precisionName(std::get<1>(info.param));
                         });

// Post-op combinations on a linear layer (constant transposed float16 weights) and on a product
// of two activations.
Case withPostOps(const char* name, bool constant, bool bias, float scale, Activation act, Residual residual) {
  // A constant case stores B transposed and passes it as float16 weights; a non-constant case
  // passes a dense float32 B at execute.
  Case c{name, {2, 33, 40}, {40, 48}, Layout::Dense, constant ? Layout::Transposed : Layout::Dense, constant, constant};
  c.bias = bias;
  c.scale = scale;
  c.activation = act;
  c.residual = residual;
  return c;
}

// GELU of 0.5 x, doubled, times a tensor: the gate and value halves of a gated layer.
Case gated(const char* name, bool constant, bool bias, float scale, Residual residual) {
  Case c = withPostOps(name, constant, bias, scale, Activation::GeluErf, residual);
  c.activationScale = 0.5f;
  // The multiplier scales the activated value before any residual is added.
  c.multiplier = true;
  return c;
}

const Case postOpCases[] = {
    withPostOps("bias", true, true, 1.0f, Activation::None, Residual::None),
    withPostOps("bias silu", true, true, 1.0f, Activation::SiLU, Residual::None),
    withPostOps("bias gelu", true, true, 1.0f, Activation::GeluErf, Residual::None),
    withPostOps("bias residual", true, true, 1.0f, Activation::None, Residual::Separate),
    withPostOps("bias residual in place", true, true, 1.0f, Activation::None, Residual::InPlace),
    withPostOps("scale", false, false, 0.125f, Activation::None, Residual::None),
    withPostOps("scale bias", true, true, 0.125f, Activation::None, Residual::None),
    withPostOps("everything", true, true, 0.5f, Activation::GeluErf, Residual::Separate),
    withPostOps("silu residual, no bias", false, false, 1.0f, Activation::SiLU, Residual::InPlace),
    gated("scaled gelu times a tensor", true, true, 1.0f, Residual::None),
    gated("scale, scaled gelu, times a tensor, residual in place", false, false, 0.25f, Residual::InPlace),
};

class MatMulPostOps : public ::testing::TestWithParam<std::tuple<Case, ComputePrecision>> {};

TEST_P(MatMulPostOps, MatchesNaiveProduct) { check(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Kernels, MatMulPostOps,
                         ::testing::Combine(::testing::ValuesIn(postOpCases),
                                            ::testing::Values(ComputePrecision::Float32,
                                                              ComputePrecision::BFloat16)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  testing::precisionName(std::get<1>(info.param));
                         });

TEST(MatMul, RefusesAScaleABiasAndAScaledActivationTogether) {
  MatMulSpec spec{Shape{4, 8}, Shape{8, 6}};
  // The post-op table accepts a scale with a scaled activation and no bias, and a bias with a
  // scaled activation at scale 1; this test expects only the combination of all three to throw.
  spec.scale = 0.5f, spec.activation = Activation::GeluErf, spec.activationScale = 2.0f;
  const std::vector<float> bias(6, 1.0f);
  EXPECT_THROW(MatMul(spec, std::make_optional(ConstantData{bias.data(), DataType::Float32})), EngineError);
}

TEST(MatMul, RejectsMismatchedShapesWithBothInTheMessage) {
  struct Bad {
    Shape a, b;
    const char* message;
  };
  // Each fragment only has to appear somewhere in the error text. The third case has a rank-1 A.
  const Bad cases[] = {
      {{4, 5}, {6, 3}, "[4, 5] x [6, 3]"},
      {{2, 4, 5}, {3, 5, 3}, "[2, 4, 5] x [3, 5, 3]"},
      {{5}, {5, 3}, "[5] and [5, 3]"},
  };
  for (const Bad& bad : cases) {
    try {
      MatMul kernel(MatMulSpec{bad.a, bad.b});
      ADD_FAILURE() << "accepted " << bad.message;
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
  }
  // A view with one stride for a rank-2 shape must also be refused.
  EXPECT_THROW(MatMul(MatMulSpec{StridedShape({4, 5}, {5}), Shape{5, 3}}), EngineError);
}

TEST(MatMul, RunWithoutTheResidualItWasPreparedForIsAnError) {
  MatMulSpec spec{Shape{2, 3}, Shape{3, 2}};
  spec.residual = true;
  MatMul kernel(spec);
  std::vector<float> a(6, 1.0f), b(6, 1.0f), c(4);
  // The kernel was prepared with residual set, so a run with no residual pointer throws.
  EXPECT_THROW(kernel.execute(a.data(), b.data(), c.data()), EngineError);
  // Here the residual is given, but B is null and no constant B was prepared; this run must throw
  // too.
  EXPECT_THROW(kernel.execute(a.data(), nullptr, c.data(), c.data()), EngineError);
}

}  // namespace
}  // namespace tavik::engine::kernels

namespace tavik::engine::kernels {
namespace {

// Kernels prepared from constants of one key share the packed copy while one of them lives; the
// test tells by giving the second kernel different bytes under the same key.
TEST(MatMul, NamedConstantsSharePackedWeights) {
  const std::vector<float> a = {1, 2, 3, 4};  // [2, 2]
  const std::vector<float> first = {1, 0, 0, 1}, second = {2, 0, 0, 2};
  // Returns the kernel together with its output, so a caller can keep the kernel, and with it any
  // packed copy, alive.
  auto product = [&](const std::vector<float>& weights, const char* key, StridedShape view = Shape{2, 2}) {
    auto kernel = std::make_unique<MatMul>(MatMulSpec{Shape{2, 2}, view},
                                           ConstantData{weights.data(), DataType::Float32, key});
    std::vector<float> c(4);
    kernel->execute(a.data(), nullptr, c.data());
    return std::make_pair(std::move(kernel), c);
  };
  auto [kept, c1] = product(first, "unet.w");
  EXPECT_EQ(c1, a);
  EXPECT_EQ(product(second, "unet.w").second, a) << "same key, same layout: the packed copy is shared";
  // A new key packs the new bytes: 2 * a.
  EXPECT_EQ(product(second, "other").second, (std::vector<float>{2, 4, 6, 8}));
  const std::vector<float> asymmetric = {1, 2, 3, 4};
  auto [plainKernel, plain] = product(asymmetric, "view");
  // With strides {1, 2} the bytes {1, 2, 3, 4} read as [[1, 3], [2, 4]], so a times it is [[5,
  // 11], [11, 25]]. plainKernel keeps the dense packing of the same key alive at the same time.
  EXPECT_EQ(product(asymmetric, "view", StridedShape({2, 2}, {1, 2})).second, (std::vector<float>{5, 11, 11, 25}))
      << "a transposed view of the same bytes packs on its own";
  // The kernel created at the earlier "unet.w" call was dropped right away, so this reset releases
  // the last holder of that key.
  kept.reset();
  EXPECT_EQ(product(second, "unet.w").second, (std::vector<float>{2, 4, 6, 8})) << "released copies are not reused";
}

}  // namespace
}  // namespace tavik::engine::kernels
