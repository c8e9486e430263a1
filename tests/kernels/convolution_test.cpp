/*
 * Checks Convolution2D against naive loops in double over a table of cases, each run in float32
 * and in bfloat16 compute precision. The cases cover padding, stride, dilation, groups, bias,
 * activations, a multiplier tensor, a channel addend and a residual. check builds the spec and
 * random channels-last data, runs the kernel, then recomputes every output. It rounds source and
 * weights as the kernel's precision would and allows error in proportion to the summed product
 * magnitudes. Separate tests cover an in-place residual, rejected specifications, and weights
 * packed on a PackingWorker matching weights packed alone.
 */
#include "engine/kernels/convolution.h"

#include <gtest/gtest.h>

#include "engine/kernels/packing_worker.h"
#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

using testing::allClose;
using testing::randomValues;
using testing::roundToBFloat16;

// halfWeights hands the weights over as float16 bits; bias adds a float32 value per output
// channel.
struct Case {
  const char* name;
  ConvolutionSpec spec;
  bool halfWeights = false;
  bool bias = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Square kernel of side k, the same padding on all four sides, and the same stride and dilation on
// both axes.
ConvolutionSpec conv(int64_t n, int64_t h, int64_t w, int64_t ci, int64_t co, int64_t k, int64_t pad,
                     int64_t stride = 1, int64_t dilation = 1, int64_t groups = 1) {
  ConvolutionSpec s;
  s.batch = n, s.height = h, s.width = w, s.inputChannels = ci, s.outputChannels = co;
  s.kernelHeight = s.kernelWidth = k;
  s.padTop = s.padBottom = s.padLeft = s.padRight = pad;
  s.strideY = s.strideX = stride;
  s.dilationY = s.dilationX = dilation;
  s.groups = groups;
  return s;
}

ConvolutionSpec with(ConvolutionSpec s, Activation act, bool residual) {
  s.activation = act;
  s.residual = residual;
  return s;
}

// act(2 x) / 2 with a GELU, times a tensor, then the residual.
ConvolutionSpec gated(bool residual) {
  // A 1x1 convolution from 8 to 24 channels. With activationScale 2 the reference computes
  // gelu(2v) / 2 before the multiplier.
  ConvolutionSpec s = with(conv(2, 3, 5, 8, 24, 1, 0), Activation::GeluErf, residual);
  s.activationScale = 2.0f;
  s.multiplier = true;
  return s;
}

// A vector over the channels added before the activation (a time embedding), maybe then a residual.
ConvolutionSpec addingChannels(Activation act, bool residual) {
  ConvolutionSpec s = with(conv(2, 6, 5, 16, 24, 3, 1), act, residual);
  s.channelAddend = true;
  return s;
}

ConvolutionSpec asymmetric() {
  // A 7 x 6 source with stride 2. The kernel becomes 3 high by 2 wide, padded only at the bottom
  // and on the left.
  ConvolutionSpec s = conv(1, 7, 6, 5, 4, 3, 0, 2);
  s.padTop = 0, s.padBottom = 1, s.padLeft = 1, s.padRight = 0;
  s.kernelWidth = 2;
  return s;
}

void check(const Case& c, ComputePrecision precision) {
  SCOPED_TRACE(std::string(c.name) + (precision == ComputePrecision::BFloat16 ? " bf16" : " f32"));
  ConvolutionSpec s = c.spec;
  s.precision = precision;
  // Channels per group on each side; the reference reads input channels g * cig .. g * cig + cig -
  // 1 for output group g = o / cog.
  const int64_t cig = s.inputChannels / s.groups, cog = s.outputChannels / s.groups;
  std::vector<float> source = randomValues(s.batch * s.height * s.width * s.inputChannels, 11);
  // Laid out [output][input within group][ky][kx], as the reference indexes them.
  std::vector<float> weights = randomValues(s.outputChannels * cig * s.kernelHeight * s.kernelWidth, 12);
  const std::vector<float> bias = randomValues(s.outputChannels, 13);
  std::vector<uint16_t> halfWeights;
  if (c.halfWeights) {
    for (float& v : weights) {
      halfWeights.push_back(testing::toHalfBits(v));
      // Each float weight is replaced by its float16 round trip, so the reference uses exactly the
      // values the kernel receives.
      v = testing::fromHalfBits(halfWeights.back());
    }
  }
  std::optional<ConstantData> biasData;
  if (c.bias) biasData = ConstantData{bias.data(), DataType::Float32};
  Convolution2D kernel(s,
                       c.halfWeights ? ConstantData{halfWeights.data(), DataType::Float16}
                                     : ConstantData{weights.data(), DataType::Float32},
                       biasData);
  const Shape out = kernel.outputShape();
  const int64_t oh = out[1], ow = out[2];
  // Residual and multiplier are always generated but passed to execute only when the spec uses
  // them.
  const std::vector<float> residual = randomValues(elementCount(out), 14);
  const std::vector<float> multiplier = randomValues(elementCount(out), 15);
  const std::vector<float> addend = randomValues(s.outputChannels, 16, -2.0f, 2.0f);
  if (s.channelAddend) kernel.bindChannelAddend(addend.data());
  // NaN-filled, so an element the kernel never writes stays NaN rather than a plausible leftover.
  std::vector<float> output(elementCount(out), NAN);
  kernel.execute(source.data(), output.data(), s.residual ? residual.data() : nullptr,
                 s.multiplier ? multiplier.data() : nullptr);

  auto fed = [&](float v) { return precision == ComputePrecision::BFloat16 ? roundToBFloat16(v) : v; };
  std::vector<double> expected(output.size()), tolerance(output.size());
  for (int64_t b = 0; b < s.batch; ++b)
    for (int64_t y = 0; y < oh; ++y)
      for (int64_t x = 0; x < ow; ++x)
        for (int64_t o = 0; o < s.outputChannels; ++o) {
          const int64_t g = o / cog;
          double sum = 0, magnitude = 0;
          for (int64_t i = 0; i < cig; ++i)
            for (int64_t ky = 0; ky < s.kernelHeight; ++ky)
              for (int64_t kx = 0; kx < s.kernelWidth; ++kx) {
                // For example, stride 2 and padTop 1 give iy = -1 for y = 0, ky = 0; that tap
                // falls in the padding.
                const int64_t iy = y * s.strideY - s.padTop + ky * s.dilationY;
                const int64_t ix = x * s.strideX - s.padLeft + kx * s.dilationX;
                // Padded positions contribute nothing to the sum.
                if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) continue;
                const double p =
                    static_cast<double>(fed(source[((b * s.height + iy) * s.width + ix) * s.inputChannels +
                                                   g * cig + i])) *
                    fed(weights[((o * cig + i) * s.kernelHeight + ky) * s.kernelWidth + kx]);
                sum += p;
                // The tolerance grows with the summed |p|, since cancellation can leave a small
                // sum carrying the rounding error of large terms.
                magnitude += std::abs(p);
              }
          // Bias and channel addend are both added before the activation.
          double v = sum + (c.bias ? bias[o] : 0.0) + (s.channelAddend ? addend[o] : 0.0);
          const double a = s.activationScale;
          if (s.activation == Activation::SiLU) v = testing::siluReference(a * v) / a;
          if (s.activation == Activation::GeluErf) v = testing::geluReference(a * v) / a;
          const int64_t at = ((b * oh + y) * ow + x) * s.outputChannels + o;
          // The multiplier applies after the activation and before the residual.
          if (s.multiplier) v *= multiplier[at];
          if (s.residual) v += residual[at];
          expected[at] = v;
          // For example, products with |p| summing to 10 allow 2e-5 * 11 + 1e-6 = 2.21e-4.
          tolerance[at] = 2e-5 * (magnitude + 1.0) + 1e-6;
        }
  EXPECT_TRUE(allClose(output, expected, tolerance)) << kernel.describe();
}

// The third and fourth fields are halfWeights and bias.
const Case cases[] = {
    {"1x1", conv(2, 5, 4, 8, 16, 1, 0)},
    {"3x3 same padding", conv(1, 9, 7, 16, 16, 3, 1), true, true},
    {"3x3 channels off the block size", conv(2, 6, 5, 17, 33, 3, 1), true, true},
    {"single input channel", conv(1, 8, 8, 1, 3, 3, 1)},
    {"stride 2 downsampling", conv(1, 9, 9, 8, 8, 3, 1, 2), false, true},
    {"dilation 2", conv(1, 9, 8, 4, 5, 3, 2, 1, 2)},
    {"groups", conv(1, 6, 6, 8, 12, 3, 1, 1, 1, 4), false, true},
    {"depthwise", conv(1, 6, 6, 8, 8, 3, 1, 1, 1, 8)},
    {"asymmetric padding, 3x2 kernel", asymmetric()},
    {"bias silu", with(conv(1, 6, 6, 16, 32, 3, 1), Activation::SiLU, false), true, true},
    {"bias gelu", with(conv(1, 6, 6, 16, 32, 3, 1), Activation::GeluErf, false), true, true},
    {"bias residual", with(conv(2, 6, 6, 16, 16, 3, 1), Activation::None, true), true, true},
    {"silu then residual", with(conv(1, 5, 5, 8, 24, 1, 0), Activation::SiLU, true), false, true},
    {"scaled gelu times a tensor", gated(false), true, true},
    {"scaled gelu times a tensor then residual", gated(true), false, true},
    {"bias and a channel vector", addingChannels(Activation::None, false), true, true},
    {"a channel vector, silu, residual", addingChannels(Activation::SiLU, true), false, false},
};

class ConvolutionCases : public ::testing::TestWithParam<std::tuple<Case, ComputePrecision>> {};

TEST_P(ConvolutionCases, MatchesNaiveLoops) { check(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Kernels, ConvolutionCases,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(ComputePrecision::Float32,
                                                              ComputePrecision::BFloat16)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  testing::precisionName(std::get<1>(info.param));
                         });

TEST(Convolution2D, ResidualInPlace) {
  ConvolutionSpec s = with(conv(1, 4, 4, 8, 8, 1, 0), Activation::None, true);
  std::vector<float> weights(64, 0.0f);
  // Diagonal 1x1 weights of 2 make each output 2 * source plus residual.
  for (int i = 0; i < 8; ++i) weights[i * 8 + i] = 2.0f;  // out = 2 * in + residual
  Convolution2D kernel(s, ConstantData{weights.data(), DataType::Float32});
  const std::vector<float> source = randomValues(128, 1);
  std::vector<float> output = randomValues(128, 2);
  // The residual is copied first, because the kernel overwrites output, which is also passed as
  // the residual.
  const std::vector<float> residual = output;
  kernel.execute(source.data(), output.data(), output.data());
  for (size_t i = 0; i < output.size(); ++i) ASSERT_FLOAT_EQ(output[i], 2 * source[i] + residual[i]) << i;
}

TEST(Convolution2D, RejectsBadSpecifications) {
  const ConvolutionSpec bad[] = {
      conv(1, 4, 4, 6, 8, 3, 1, 1, 1, 4),  // 6 channels in 4 groups
      conv(1, 2, 2, 4, 4, 5, 0),           // kernel larger than the source
      conv(1, 4, 4, 4, 4, 3, 1, 0),        // stride 0
      conv(0, 4, 4, 4, 4, 3, 1),           // empty batch
      conv(1, 4, 4, 4, 4, 3, -1),          // negative padding
  };
  // 600 floats: enough for 4 outputs x 6 inputs x a 5x5 kernel, the largest layout listed.
  const std::vector<float> weights(4 * 6 * 25, 0.0f);
  for (const ConvolutionSpec& s : bad) {
    EXPECT_THROW(Convolution2D(s, ConstantData{weights.data(), DataType::Float32}), EngineError);
  }
  // Int32 weights are refused.
  EXPECT_THROW(Convolution2D(conv(1, 4, 4, 4, 4, 3, 1), ConstantData{weights.data(), DataType::Int32}),
               EngineError);
  // A channel vector must be given before the first run, and only to a kernel that adds one.
  ConvolutionSpec adding = conv(1, 4, 4, 4, 4, 3, 1);
  adding.channelAddend = true;
  Convolution2D needsVector(adding, ConstantData{weights.data(), DataType::Float32});
  std::vector<float> x(64), y(64);
  // A kernel built with channelAddend throws when run before bindChannelAddend.
  EXPECT_THROW(needsVector.execute(x.data(), y.data()), EngineError);
  Convolution2D plain(conv(1, 4, 4, 4, 4, 3, 1), ConstantData{weights.data(), DataType::Float32});
  EXPECT_THROW(plain.bindChannelAddend(x.data()), EngineError);
}


// A compile's worker packs one weight after another in a staging buffer it keeps: each must come
// out as packed alone.
TEST(Convolution2D, WeightsPackedOnACompileWorkerMatchThosePackedAlone) {
  struct Weight {
    ConvolutionSpec spec;
    std::vector<uint16_t> half;
  };
  std::vector<Weight> weights;
  // Growing, one too large to keep, then smaller again.
  const ConvolutionSpec shapes[] = {conv(1, 3, 3, 16, 8, 1, 0), conv(1, 3, 3, 64, 96, 3, 1),
                                    conv(1, 3, 3, 1024, 1024, 3, 1), conv(1, 3, 3, 32, 40, 3, 1)};
  for (const ConvolutionSpec& shape : shapes) {
    for (const ComputePrecision precision : {ComputePrecision::Float32, ComputePrecision::BFloat16}) {
      Weight w{shape, {}};
      w.spec.precision = precision;
      // Every weight draws from seed 21 and is sized by its own shape, so both runs of outputs see
      // identical weights.
      for (float v : randomValues(shape.outputChannels * shape.inputChannels * shape.kernelHeight * shape.kernelWidth,
                                  21))
        w.half.push_back(testing::toHalfBits(v));
      weights.push_back(std::move(w));
    }
  }
  const auto outputs = [&](bool onWorker) {
    // When present, the worker lives across every kernel built in the loop and is destroyed when
    // the lambda returns.
    std::optional<PackingWorker> worker;
    if (onWorker) worker.emplace();
    std::vector<std::vector<float>> out;
    for (const Weight& w : weights) {
      Convolution2D kernel(w.spec, ConstantData{w.half.data(), DataType::Float16});  // no key: packed anew
      // 9 pixels: the 3 x 3 image of batch 1 from the shapes above.
      const std::vector<float> source = randomValues(9 * w.spec.inputChannels, 22);
      out.emplace_back(elementCount(kernel.outputShape()), NAN);
      kernel.execute(source.data(), out.back().data());
    }
    return out;
  };
  // Exact equality; an element left NaN would make the two unequal.
  EXPECT_EQ(outputs(true), outputs(false));
}

}  // namespace
}  // namespace tavik::engine::kernels
