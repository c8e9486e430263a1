/*
 * Renders an EpilogueParts as the steps present, in the order the kernels apply them, for plan
 * dumps.
 */
#include "engine/kernels/epilogue.h"

namespace tavik::engine::kernels {

std::string describeEpilogue(const EpilogueParts& parts) {
  std::string text;
  if (parts.bias) text += " +bias";
  if (parts.channelAddend) text += " +channels";
  if (parts.activation == Activation::SiLU) text += " +silu";
  if (parts.activation == Activation::GeluErf) text += " +gelu";
  // The scale shows only beside an activation: 0.5 gives " +gelu(0.500000 x)".
  if (parts.activation != Activation::None && parts.activationScale != 1.0f)
    text += "(" + std::to_string(parts.activationScale) + " x)";
  if (parts.multiplier) text += " *tensor";
  if (parts.residual) text += " +residual";
  return text;
}

}  // namespace tavik::engine::kernels
