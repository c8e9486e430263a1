#pragma once
// Plan steps on the compute kernels: matrix products and convolutions (oneDNN), with what the
// optimiser fuses into them.

#include <memory>
#include <optional>
#include <string>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/plan.h"

namespace tavik::engine {

// A constant operand as the graph holds it (float16 or float32 bytes) with its view's layout,
// read once when the kernel is prepared.
struct ConstantOperand {
  const std::byte* data = nullptr;  // the view's first element
  DataType type = DataType::Float32;
  Shape shape;
  std::vector<int64_t> strides;
};

enum class FusedActivation { None, SiLU, Gelu };

// What follows the product inside the kernel: + bias per output channel, activation, + residual.
struct Epilogue {
  std::optional<ConstantOperand> bias;
  FusedActivation activation = FusedActivation::None;
  std::optional<View> residual;  // dense, of the output's shape
  std::string describe() const;
};

std::unique_ptr<Step> makeMatMulStep(const View& a, const View& b, const std::optional<ConstantOperand>& constantB,
                                     const View& output, ComputePrecision precision, const Epilogue& epilogue);

std::unique_ptr<Step> makeConvolutionStep(const View& source, const View& weights,
                                          const std::optional<ConstantOperand>& constantWeights,
                                          const Convolution2DDescriptor& descriptor, const View& output,
                                          ComputePrecision precision, const Epilogue& epilogue);

}  // namespace tavik::engine
