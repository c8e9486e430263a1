// A normalisation writing bfloat16 straight into the next convolution or matrix product must give
// exactly what the float32 hand-off (rounded inside the consumer) gives.
#include <gtest/gtest.h>

#include "engine/kernels/convolution.h"
#include "engine/kernels/matmul.h"
#include "engine/kernels/normalization.h"
#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

using testing::randomValues;
using testing::roundToBFloat16;

// Rebuilds a float32 from bfloat16 bits by putting them in the high half of the word and zeroing
// the low half, so the check below sees exactly the value the kernel stored.
float fromBFloat16(uint16_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits) << 16;
  float x;
  std::memcpy(&x, &word, 4);
  return x;
}

// A product writing bfloat16 gives its float32 result rounded, give or take one bfloat16 step
// where the kernel it gets sums in another order.
void expectRoundedOutput(const std::vector<uint16_t>& got, const std::vector<float>& float32, const char* what) {
  // Stops the test on a size mismatch, so the loop never reads past the end of either vector.
  ASSERT_EQ(got.size(), float32.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float want = roundToBFloat16(float32[i]), value = fromBFloat16(got[i]);
    // An element fails only when it differs from the rounded float32 result by more than |want| *
    // 2^-7, about one bfloat16 step: for want 1.0, 1.0078125 passes but 1.015625 fails. reported++
    // runs only for failing elements, so only the first five failures are printed.
    if (value != want && std::abs(value - want) > std::abs(want) * 0x1p-7f && reported++ < 5)
      ADD_FAILURE() << what << " element " << i << ": " << value << " for " << float32[i];
  }
}

// Both paths feed the same 3x3 convolution, with the same weights and residual. One normalises to
// float32 and lets the convolution round its source; the other has executeToBFloat16 write
// bfloat16 and hands it to executeBFloat16Source. EXPECT_EQ asks for identical floats, so the two
// roundings must agree bit for bit.
TEST(BFloat16HandOff, GroupNormIntoConvolution) {
  ConvolutionSpec conv;
  conv.batch = 2, conv.height = 9, conv.width = 7, conv.inputChannels = 64, conv.outputChannels = 32;
  conv.kernelHeight = conv.kernelWidth = 3;
  conv.padTop = conv.padBottom = conv.padLeft = conv.padRight = 1;
  conv.precision = ComputePrecision::BFloat16;
  conv.residual = true;
  // x is 2 images of 9 x 7 pixels with 64 channels, matching conv. w holds 32 outputs x 64 inputs
  // x 9 taps in [-0.1, 0.1].
  const std::vector<float> x = randomValues(2 * 9 * 7 * 64, 1), w = randomValues(32 * 64 * 9, 2, -0.1f, 0.1f);
  const std::vector<float> residual = randomValues(2 * 9 * 7 * 32, 3);
  Normalization norm(NormalizationSpec::groupNorm(2, 63, 64, 32, 1e-5f, true));
  Convolution2D kernel(conv, ConstantData{w.data(), DataType::Float32});

  std::vector<float> normalised(x.size()), viaFloat(residual.size()), viaBFloat16(residual.size());
  norm.execute(x.data(), normalised.data());
  kernel.execute(normalised.data(), viaFloat.data(), residual.data());
  std::vector<uint16_t> rounded(x.size());
  norm.executeToBFloat16(x.data(), rounded.data());
  kernel.executeBFloat16Source(rounded.data(), viaBFloat16.data(), residual.data());
  EXPECT_EQ(viaBFloat16, viaFloat);
}

// Layer norm over 154 rows of 96 values feeds a [2, 77, 96] x [96, 40] product in bfloat16
// precision. As above, the bfloat16 path must match the float32 one exactly.
TEST(BFloat16HandOff, LayerNormIntoMatrixProduct) {
  const std::vector<float> x = randomValues(2 * 77 * 96, 4), w = randomValues(96 * 40, 5, -0.1f, 0.1f);
  Normalization norm(NormalizationSpec::layerNorm(2 * 77, 96, 1e-5f));
  MatMul kernel(MatMulSpec{Shape{2, 77, 96}, Shape{96, 40}, ComputePrecision::BFloat16},
                ConstantData{w.data(), DataType::Float32});
  // Without this, executeBFloat16A would throw, as RefusedWhereTheKernelNeedsFloat32 shows for a
  // float32 kernel.
  ASSERT_TRUE(kernel.acceptsBFloat16A());
  std::vector<float> normalised(x.size()), viaFloat(2 * 77 * 40), viaBFloat16(2 * 77 * 40);
  norm.execute(x.data(), normalised.data());
  kernel.execute(normalised.data(), nullptr, viaFloat.data());
  std::vector<uint16_t> rounded(x.size());
  norm.executeToBFloat16(x.data(), rounded.data());
  kernel.executeBFloat16A(rounded.data(), nullptr, viaBFloat16.data());
  EXPECT_EQ(viaBFloat16, viaFloat);
}

// A gated linear layer (value times a float32 multiplier) as a 1x1 convolution and as a matrix
// product with GELU, writing bfloat16 for the product after it, from either source type.
TEST(BFloat16HandOff, ProductsWriteBFloat16) {
  // The 2 * 5 * 7 = 70 pixels of x are also read as the 70 x 64 A of the product below. multiplier
  // is 70 x 48, one value per output element.
  const std::vector<float> x = randomValues(2 * 5 * 7 * 64, 6), w = randomValues(48 * 64, 7, -0.1f, 0.1f);
  const std::vector<float> bias = randomValues(48, 8), multiplier = randomValues(2 * 5 * 7 * 48, 9);
  std::vector<uint16_t> source(x.size());
  // source is x rounded once to bfloat16 and is the input for both bfloat16-source runs.
  toBFloat16(x.data(), source.data(), static_cast<int64_t>(x.size()));
  ConvolutionSpec conv;
  conv.batch = 2, conv.height = 5, conv.width = 7, conv.inputChannels = 64, conv.outputChannels = 48;
  conv.precision = ComputePrecision::BFloat16;
  conv.multiplier = true;
  Convolution2D float32Conv(conv, ConstantData{w.data(), DataType::Float32}, ConstantData{bias.data(), DataType::Float32});
  conv.bfloat16Output = true;
  // Same weights and bias as float32Conv; the only change is that the output is written as
  // bfloat16 bits.
  Convolution2D bfloat16Conv(conv, ConstantData{w.data(), DataType::Float32}, ConstantData{bias.data(), DataType::Float32});
  std::vector<float> want(multiplier.size());
  std::vector<uint16_t> fromFloat32(want.size()), fromBFloat16Source(want.size());
  // want is the float32 reference: the 1x1 convolution plus bias, times multiplier, with no
  // residual.
  float32Conv.execute(x.data(), want.data(), nullptr, multiplier.data());
  bfloat16Conv.execute(x.data(), fromFloat32.data(), multiplier.data());
  bfloat16Conv.executeBFloat16Source(source.data(), fromBFloat16Source.data(), multiplier.data());
  expectRoundedOutput(fromFloat32, want, "convolution, float32 source");
  expectRoundedOutput(fromBFloat16Source, want, "convolution, bfloat16 source");

  MatMulSpec spec{Shape{70, 64}, Shape{64, 48}, ComputePrecision::BFloat16};
  spec.activation = Activation::GeluErf;
  std::vector<float> wt(w.size());  // [K, N] of the convolution's [N, K]
  for (int64_t n = 0; n < 48; ++n)
    for (int64_t k = 0; k < 64; ++k) wt[k * 48 + n] = w[n * 64 + k];
  MatMul float32Product(spec, ConstantData{wt.data(), DataType::Float32}, ConstantData{bias.data(), DataType::Float32});
  spec.bfloat16Output = true;
  MatMul bfloat16Product(spec, ConstantData{wt.data(), DataType::Float32}, ConstantData{bias.data(), DataType::Float32});
  // want and both bfloat16 buffers are reused; they now hold the GELU product results, after the
  // convolution checks have finished.
  float32Product.execute(x.data(), nullptr, want.data());
  bfloat16Product.execute(x.data(), nullptr, fromFloat32.data());
  bfloat16Product.executeBFloat16A(source.data(), nullptr, fromBFloat16Source.data());
  expectRoundedOutput(fromFloat32, want, "matrix product, float32 A");
  expectRoundedOutput(fromBFloat16Source, want, "matrix product, bfloat16 A");
  // The output type is the kernel's: a float32 destination is refused.
  EXPECT_THROW(bfloat16Product.execute(x.data(), nullptr, want.data()), EngineError);
  // The reverse also holds: a float32 kernel refuses a bfloat16 destination.
  EXPECT_THROW(float32Product.execute(x.data(), nullptr, fromFloat32.data()), EngineError);
}

// A bfloat16 output is refused twice: first with float32 precision, then with bfloat16 precision
// and a residual. The all-zero weights are never used, since each constructor throws.
TEST(BFloat16HandOff, BFloat16OutputsNeedBFloat16PrecisionAndNoResidual) {
  const std::vector<float> w(8 * 8, 0.0f);
  MatMulSpec product{Shape{8, 8}, Shape{8, 8}};
  product.bfloat16Output = true;
  EXPECT_THROW(MatMul(product, ConstantData{w.data(), DataType::Float32}), EngineError);
  product.precision = ComputePrecision::BFloat16;
  product.residual = true;
  EXPECT_THROW(MatMul(product, ConstantData{w.data(), DataType::Float32}), EngineError);
  ConvolutionSpec conv;
  // 2 x 2 pixels with 8 channels in and out; every other field keeps its default.
  conv.height = conv.width = 2, conv.inputChannels = conv.outputChannels = 8;
  conv.bfloat16Output = true;
  EXPECT_THROW(Convolution2D(conv, ConstantData{w.data(), DataType::Float32}), EngineError);
  conv.precision = ComputePrecision::BFloat16;
  conv.residual = true;
  EXPECT_THROW(Convolution2D(conv, ConstantData{w.data(), DataType::Float32}), EngineError);
}

// The default float32 matrix product neither reports nor accepts a bfloat16 A, and a
// default-precision convolution refuses a bfloat16 source.
TEST(BFloat16HandOff, RefusedWhereTheKernelNeedsFloat32) {
  const std::vector<float> w(8 * 8, 0.0f);
  std::vector<uint16_t> a(64);
  std::vector<float> c(64);
  MatMul float32(MatMulSpec{Shape{8, 8}, Shape{8, 8}}, ConstantData{w.data(), DataType::Float32});
  EXPECT_FALSE(float32.acceptsBFloat16A());
  EXPECT_THROW(float32.executeBFloat16A(a.data(), nullptr, c.data()), EngineError);
  // A strided A is gathered by the kernel, so it cannot come pre-rounded.
  MatMul strided(MatMulSpec{StridedShape({8, 8}, {1, 8}), Shape{8, 8}, ComputePrecision::BFloat16},
                 ConstantData{w.data(), DataType::Float32});
  EXPECT_FALSE(strided.acceptsBFloat16A());
  ConvolutionSpec conv;
  conv.height = conv.width = 2, conv.inputChannels = conv.outputChannels = 8;
  Convolution2D convolution(conv, ConstantData{w.data(), DataType::Float32});
  EXPECT_THROW(convolution.executeBFloat16Source(a.data(), c.data()), EngineError);
}

}  // namespace
}  // namespace tavik::engine::kernels
