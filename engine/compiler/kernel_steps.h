#pragma once
// Plan steps on the compute kernels: matrix products and convolutions (oneDNN), with what the
// optimiser fuses into them.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/device.h"
#include "engine/compiler/ir.h"
#include "engine/graph.h"
#include "engine/compiler/plan.h"

namespace tavik::engine {

// A constant operand as the graph holds it (float16 or float32 bytes) with its view's layout,
// read once when the kernel is prepared.
struct ConstantOperand {
  const std::byte* data = nullptr;  // the view's first element
  DataType type = DataType::Float32;
  Shape shape;
  std::vector<int64_t> strides;
  std::shared_ptr<const Blob> source;  // the bytes `data` points into

  // Names the viewed bytes for kernels that share packed copies across executables: the source's
  // identity and where the view starts in it; empty when the source has no identity.
  std::string packingKey() const;
  // The source's pages once the kernel holds its packed copy (see Blob::releaseResidentPages).
  void releaseSourcePages() const;
};

// What follows the product inside the kernel: + bias per output channel, activation,
// * multiplier, + residual.
struct Epilogue {
  std::optional<ConstantOperand> bias;
  FusedActivation activation = FusedActivation::None;
  float activationScale = 1;
  std::optional<View> channelAddend;  // dense, one value per output channel
  std::optional<View> multiplier;     // dense, of the output's shape
  std::optional<View> residual;    // dense, of the output's shape
};

// Which of a product's activations are held in bfloat16 (bfloat16_handoff.h): its source (A),
// written so by its producer or rounded once for several products, and its output, for the
// bfloat16 products that read it.
struct BFloat16Operands {
  bool source = false;
  bool output = false;
};

std::unique_ptr<Step> makeMatMulStep(const View& a, const View& b, const std::optional<ConstantOperand>& constantB,
                                     const View& output, ComputePrecision precision, const Epilogue& epilogue,
                                     BFloat16Operands bfloat16 = {});

std::unique_ptr<Step> makeConvolutionStep(const View& source, const View& weights,
                                          const std::optional<ConstantOperand>& constantWeights,
                                          const Convolution2DDescriptor& descriptor, const View& output,
                                          ComputePrecision precision, const Epilogue& epilogue,
                                          BFloat16Operands bfloat16 = {});

// A dense float32 view rounded into a dense bfloat16 buffer of its shape.
std::unique_ptr<Step> makeBFloat16ConversionStep(const View& input, const View& output);

// Mean/variance normalisation of a dense [batch, positions, channels] view with per-channel
// scale and shift (float32, `channels` each) and an optional SiLU; the output maybe in bfloat16.
std::unique_ptr<Step> makeNormalizationStep(const View& input, int64_t batch, int64_t positions, int64_t channels,
                                            bool grouped, int64_t groups, float epsilon, bool silu,
                                            const std::vector<float>& scale, const std::vector<float>& shift,
                                            const View& output, bool bfloat16Output = false);

// Which of an attention's views are of bfloat16 buffers (the others are float32).
struct AttentionBFloat16 {
  bool q = false, k = false, v = false, out = false;
};

// out = softmax(scale * q k^T) v in tiles, never holding the scores; `keys` is [..., S, d]
// (the transpose of what the graph multiplies by), every operand a strided view; `mask` is
// added to the scaled scores.
std::unique_ptr<Step> makeAttentionStep(const View& q, const View& keys, const View& v, float scale,
                                        const std::optional<View>& mask, const View& output,
                                        ComputePrecision precision, AttentionBFloat16 handed = {});

// Prepares every step's kernel, spread over `threads` threads; rethrows the first failure in
// step order.
void prepareSteps(std::span<const std::unique_ptr<Step>> steps, int threads);

}  // namespace tavik::engine
