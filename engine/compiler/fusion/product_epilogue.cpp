// A matrix product or convolution with what follows it folded into the kernel:
// residual + activation(product + bias + addend).
#include "engine/compiler/fusion/rules.h"

namespace tavik::engine {

bool rewriteProductEpilogue(Rewriter& r, NodeId product) {
  const Node& p = r.node(product);
  if (p.kind != OpKind::MatrixMultiplication && p.kind != OpKind::Convolution2D) return false;
  if (!isFloatingPoint(p.type)) return false;
  const int64_t channels = p.shape.back();
  EpilogueAttributes e;
  e.productShape = p.shape;
  std::vector<NodeId> inputs{p.inputs[0], p.inputs[1]}, inside{product};
  NodeId current = product, bias, channelAddend, residual;
  if (NodeId add = r.soleUser(current); add.valid() && r.node(add).kind == OpKind::Addition &&
                                      r.node(add).shape == p.shape &&
                                      r.isChannelVector(otherInput(r.node(add), current), channels)) {
    bias = otherInput(r.node(add), current);
    current = add;
    inside.push_back(add);
  }
  // A computed vector over the channels added to every position (a time embedding after a
  // convolution): in the kernel it is one more broadcast addition.
  if (NodeId add = r.soleUser(current); p.kind == OpKind::Convolution2D && add.valid() &&
                                      r.node(add).kind == OpKind::Addition && r.node(add).shape == p.shape) {
    const NodeId other = otherInput(r.node(add), current);
    const Node& o = r.node(other);
    const bool channelVector = !o.shape.empty() && o.shape.back() == channels && elementCount(o.shape) == channels &&
                               o.type == p.type && !r.isChannelVector(other, channels);
    if (channelVector && other != current) {
      channelAddend = other;
      current = add;
      inside.push_back(add);
    }
  }
  if (NodeId silu = r.siluOf(current); silu.valid()) {
    e.activation = FusedActivation::SiLU;
    for (NodeId u : r.users(current)) inside.push_back(u);
    current = silu;
  }
  // The residual addition, also when a reshape comes first (a linear layer runs as a 1x1
  // convolution of its reshaped input): the same dense elements, added in the product's shape.
  NodeId addend = current;
  if (NodeId reshaped = r.soleUser(current); reshaped.valid() && r.node(reshaped).kind == OpKind::Reshape)
    addend = reshaped;
  if (NodeId add = r.soleUser(addend); add.valid() && r.node(add).kind == OpKind::Addition &&
                                        r.node(add).shape == r.node(addend).shape &&
                                        r.node(add).inputs[0] != r.node(add).inputs[1]) {
    const NodeId other = otherInput(r.node(add), addend);
    if (r.node(other).shape == r.node(addend).shape && r.node(other).type == p.type) {
      residual = other;
      if (addend != current) inside.push_back(addend);
      current = add;
      inside.push_back(add);
    }
  }
  if (current == product) return false;
  e.bias = bias.valid();
  e.channelAddend = channelAddend.valid();
  e.residual = residual.valid();
  if (e.bias) inputs.push_back(bias);
  if (e.channelAddend) inputs.push_back(channelAddend);
  if (e.residual) inputs.push_back(residual);
  if (p.kind == OpKind::MatrixMultiplication) {
    r.replace(current, OpKind::FusedMatrixMultiplication, std::move(inputs), e, inside);
  } else {
    const FusedConvolutionAttributes attributes{p.as<ConvolutionAttributes>().descriptor, e};
    r.replace(current, OpKind::FusedConvolution2D, std::move(inputs), attributes, inside);
  }
  return true;
}

}  // namespace tavik::engine
