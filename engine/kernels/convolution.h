#pragma once
// 2-D convolution on oneDNN: NHWC float32 in and out, OIHW weights packed once into the layout the
// primitive prefers; out = act(conv(x, w) + bias + addend) * multiplier + residual.

#include <memory>
#include <optional>
#include <string>

#include "engine/kernels/precision.h"
#include "engine/kernels/activation.h"
#include "engine/kernels/conversion.h"
#include "engine/kernels/epilogue.h"

namespace tavik::engine::kernels {

struct ConvolutionSpec {
  int64_t batch = 1, height = 0, width = 0, inputChannels = 0;
  int64_t outputChannels = 0, kernelHeight = 1, kernelWidth = 1;
  int64_t strideY = 1, strideX = 1;
  // 1 is an ordinary (undilated) kernel.
  int64_t dilationY = 1, dilationX = 1;
  int64_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
  // inputChannels and outputChannels are both multiples of groups; weights are
  // [outputChannels, inputChannels / groups, kernelHeight, kernelWidth].
  int64_t groups = 1;
  ComputePrecision precision = ComputePrecision::Float32;
  Activation activation = Activation::None;
  // Adds a dense NHWC float32 tensor of the output's shape last.
  bool residual = false;
  float activationScale = 1.0f;  // see activation.h
  // Multiplies by a dense NHWC float32 tensor of the output's shape after the activation.
  bool multiplier = false;
  // A vector over the output channels, given by bindChannelAddend, added to every output position
  // after the bias and before the activation.
  bool channelAddend = false;
  // The output rounded to bfloat16 inside the kernel, for a bfloat16 product that reads it next
  // (bfloat16 precision, no residual).
  bool bfloat16Output = false;

  // The source may come as dense NHWC bfloat16 (written so by its producer) in bfloat16 precision.
  bool takesBFloat16Source() const { return precision == ComputePrecision::BFloat16; }
  // The output may be written in bfloat16 in bfloat16 precision without a residual (which is
  // summed in float32).
  bool writesBFloat16() const { return precision == ComputePrecision::BFloat16 && !residual; }

  // What the kernel computes after the convolution, with a bias or without.
  EpilogueParts epilogueParts(bool bias) const {
    return {.bias = bias, .channelAddend = channelAddend, .activation = activation,
            .activationScale = activationScale, .multiplier = multiplier, .residual = residual};
  }
};

// Output positions along one axis: `size` inputs padded by `padBefore` and `padAfter`, a kernel
// of `kernel` taps `dilation` apart moved by `stride`; 0 when the kernel is larger than the
// padded input.
int64_t convolutionOutputExtent(int64_t size, int64_t padBefore, int64_t padAfter, int64_t kernel, int64_t dilation,
                                int64_t stride);

class Convolution2D {
 public:
  // `weights` OIHW and `bias` [outputChannels] are read here and not kept.
  Convolution2D(const ConvolutionSpec& spec, const ConstantData& weights,
                std::optional<ConstantData> bias = std::nullopt);
  ~Convolution2D();
  Convolution2D(const Convolution2D&) = delete;
  Convolution2D& operator=(const Convolution2D&) = delete;

  // [batch, outHeight, outWidth, outputChannels]
  const Shape& outputShape() const;
  std::string describe() const;

  // `source` dense NHWC, `output` dense NHWC; `residual` and `multiplier` as for MatMul.
  void execute(const float* source, float* output, const float* residual = nullptr,
               const float* multiplier = nullptr);
  // With bfloat16 precision the source may come as dense NHWC bfloat16, written so by its
  // producer (normalization.h can), which saves the rounding pass over it.
  void executeBFloat16Source(const uint16_t* source, float* output, const float* residual = nullptr,
                             const float* multiplier = nullptr);
  // With spec.bfloat16Output: the output as dense NHWC bfloat16.
  void execute(const float* source, uint16_t* output, const float* multiplier = nullptr);
  void executeBFloat16Source(const uint16_t* source, uint16_t* output, const float* multiplier = nullptr);
  // With spec.channelAddend: the [outputChannels] float32 values the runs from now on add.
  void bindChannelAddend(const float* addend);

 private:
  struct State;
  uint16_t* stagedSource(const float* source);
  void run(void* source, void* output, bool bfloat16Output, const float* residual, const float* multiplier);
  std::unique_ptr<State> state_;
};

}  // namespace tavik::engine::kernels
