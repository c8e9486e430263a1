#pragma once
// What a matrix-product or convolution kernel computes after the product, in the order it
// computes it: + bias, + channel addend, activation, * multiplier, + residual.

#include <string>

#include "engine/kernels/activation.h"

namespace tavik::engine::kernels {

struct EpilogueParts {
  bool bias = false;
  bool channelAddend = false;
  Activation activation = Activation::None;
  float activationScale = 1.0f;  // see activation.h
  bool multiplier = false;
  bool residual = false;
  bool operator==(const EpilogueParts&) const = default;
};

// " +bias +channels +gelu(0.999893 x) *tensor +residual": the parts present, for plan dumps.
std::string describeEpilogue(const EpilogueParts& parts);

}  // namespace tavik::engine::kernels
