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

TEST(BFloat16HandOff, GroupNormIntoConvolution) {
  ConvolutionSpec conv;
  conv.batch = 2, conv.height = 9, conv.width = 7, conv.inputChannels = 64, conv.outputChannels = 32;
  conv.kernelHeight = conv.kernelWidth = 3;
  conv.padTop = conv.padBottom = conv.padLeft = conv.padRight = 1;
  conv.precision = ComputePrecision::BFloat16;
  conv.residual = true;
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

TEST(BFloat16HandOff, LayerNormIntoMatrixProduct) {
  const std::vector<float> x = randomValues(2 * 77 * 96, 4), w = randomValues(96 * 40, 5, -0.1f, 0.1f);
  Normalization norm(NormalizationSpec::layerNorm(2 * 77, 96, 1e-5f));
  MatMul kernel(MatMulSpec{Shape{2, 77, 96}, Shape{96, 40}, ComputePrecision::BFloat16},
                ConstantData{w.data(), DataType::Float32});
  ASSERT_TRUE(kernel.acceptsBFloat16A());
  std::vector<float> normalised(x.size()), viaFloat(2 * 77 * 40), viaBFloat16(2 * 77 * 40);
  norm.execute(x.data(), normalised.data());
  kernel.execute(normalised.data(), nullptr, viaFloat.data());
  std::vector<uint16_t> rounded(x.size());
  norm.executeToBFloat16(x.data(), rounded.data());
  kernel.executeBFloat16A(rounded.data(), nullptr, viaBFloat16.data());
  EXPECT_EQ(viaBFloat16, viaFloat);
}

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
