// A matrix product or convolution with what follows it folded into the kernel:
// residual + activation(product + bias + addend).
#include "engine/compiler/fusion/rules.h"

namespace tavik::engine {

namespace {

// The pattern as far as it is matched: the node whose value the fused product computes so far,
// the nodes it absorbs and the operands it takes.
struct Chain {
  const Node& product;
  NodeId current;
  std::vector<NodeId> inside;
  EpilogueInputs parts;
  FusedActivation activation = FusedActivation::None;

  int64_t channels() const { return product.shape.back(); }
  // The addition that alone reads the value so far, in the product's shape; or none.
  NodeId additionAfter(const Rewriter& r) const {
    const NodeId add = r.soleUser(current);
    return add.valid() && r.node(add).kind == OpKind::Addition && r.node(add).shape == product.shape ? add : NodeId{};
  }
  void absorb(NodeId node) {
    current = node;
    inside.push_back(node);
  }
};

// + a constant row over the channels.
void takeBias(const Rewriter& r, Chain& c) {
  const NodeId add = c.additionAfter(r);
  if (!add.valid()) return;
  const NodeId other = otherInput(r.node(add), c.current);
  if (!r.isChannelVector(other, c.channels())) return;
  c.parts.bias = other;
  c.absorb(add);
}

// + a computed vector over the channels added to every position (a time embedding after a
// convolution): in the kernel it is one more broadcast addition.
void takeChannelAddend(const Rewriter& r, Chain& c) {
  if (c.product.kind != OpKind::Convolution2D) return;
  const NodeId add = c.additionAfter(r);
  if (!add.valid()) return;
  const NodeId other = otherInput(r.node(add), c.current);
  const Node& o = r.node(other);
  const bool channelVector = !o.shape.empty() && o.shape.back() == c.channels() &&
                             elementCount(o.shape) == c.channels() && o.type == c.product.type &&
                             !r.isChannelVector(other, c.channels());
  if (!channelVector || other == c.current) return;
  c.parts.channelAddend = other;
  c.absorb(add);
}

void takeSiLU(const Rewriter& r, Chain& c) {
  const NodeId silu = r.siluOf(c.current);
  if (!silu.valid()) return;
  c.activation = FusedActivation::SiLU;
  for (NodeId u : r.users(c.current)) c.inside.push_back(u);
  c.current = silu;
}

// The residual addition, also when a reshape comes first (a linear layer runs as a 1x1
// convolution of its reshaped input): the same dense elements, added in the product's shape.
void takeResidual(const Rewriter& r, Chain& c) {
  NodeId addend = c.current;
  if (NodeId reshaped = r.soleUser(c.current); reshaped.valid() && r.node(reshaped).kind == OpKind::Reshape)
    addend = reshaped;
  const NodeId add = r.soleUser(addend);
  if (!add.valid() || r.node(add).kind != OpKind::Addition || r.node(add).shape != r.node(addend).shape ||
      r.node(add).inputs[0] == r.node(add).inputs[1])
    return;
  const NodeId other = otherInput(r.node(add), addend);
  if (r.node(other).shape != r.node(addend).shape || r.node(other).type != c.product.type) return;
  c.parts.residual = other;
  if (addend != c.current) c.inside.push_back(addend);
  c.absorb(add);
}

}  // namespace

bool rewriteProductEpilogue(Rewriter& r, NodeId product) {
  const Node& p = r.node(product);
  if (p.kind != OpKind::MatrixMultiplication && p.kind != OpKind::Convolution2D) return false;
  if (!isFloatingPoint(p.type)) return false;
  Chain c{p, product, {product}, {}};
  takeBias(r, c);
  takeChannelAddend(r, c);
  takeSiLU(r, c);
  takeResidual(r, c);
  if (c.current == product) return false;
  EpilogueAttributes e;
  e.productShape = p.shape;
  e.activation = c.activation;
  e.bias = c.parts.bias.valid();
  e.channelAddend = c.parts.channelAddend.valid();
  e.residual = c.parts.residual.valid();
  std::vector<NodeId> inputs = productInputs(p.inputs[0], p.inputs[1], c.parts);
  if (p.kind == OpKind::MatrixMultiplication) {
    r.replace(c.current, OpKind::FusedMatrixMultiplication, std::move(inputs), e, c.inside);
  } else {
    const FusedConvolutionAttributes attributes{p.as<ConvolutionAttributes>().descriptor, e};
    r.replace(c.current, OpKind::FusedConvolution2D, std::move(inputs), attributes, c.inside);
  }
  return true;
}

}  // namespace tavik::engine
