// value * GELU(gate) where value and gate are the two halves of one product's channels. Fused as
// two products over the halves of the weights: the gate's computes its GELU in its epilogue and
// the value's multiplies by that tensor in its own, so the doubled-width product is never stored
// and never read back by an element-wise loop.
#include <algorithm>
#include <cmath>

#include "engine/compiler/fusion/rules.h"

namespace tavik::engine {

namespace {

bool reads(const Node& n, NodeId a, NodeId b) {
  return (n.inputs[0] == a && n.inputs[1] == b) || (n.inputs[0] == b && n.inputs[1] == a);
}

// The nodes of x / 2 * (1 + erf(c x)) as graphs spell GELU, ending in the product with x.
struct GeluNodes {
  NodeId scaled, erf, plusOne, half, product;
  float factor = 0;  // c, 1/sqrt(2) for the exact GELU
};

std::optional<GeluNodes> geluOf(const Rewriter& r, NodeId x) {
  if (r.isTarget(x) || r.users(x).size() != 2) return std::nullopt;
  GeluNodes g;
  for (NodeId u : r.users(x)) {
    const NodeId erf = r.soleUser(u);
    if (!erf.valid() || r.node(erf).kind != OpKind::Erf) continue;
    if (auto scaled = r.scaledBy(u, erf); scaled && scaled->first == x && scaled->second > 0) {
      g.scaled = u, g.erf = erf, g.factor = scaled->second;
    }
  }
  if (!g.scaled.valid()) return std::nullopt;
  const Shape& shape = r.node(x).shape;
  g.plusOne = r.soleUser(g.erf);
  if (!g.plusOne.valid() || r.node(g.plusOne).kind != OpKind::Addition || r.node(g.plusOne).shape != shape ||
      r.scalarConstant(otherInput(r.node(g.plusOne), g.erf)) != 1.0f)
    return std::nullopt;
  g.half = r.soleUser(g.plusOne);
  if (!g.half.valid()) return std::nullopt;
  g.product = r.soleUser(g.half);
  if (!g.product.valid()) return std::nullopt;
  auto half = r.scaledBy(g.half, g.product);
  if (!half || half->first != g.plusOne || half->second != 0.5f) return std::nullopt;
  const Node& p = r.node(g.product);
  if (p.kind != OpKind::Multiplication || p.shape != shape || !reads(p, x, g.half)) return std::nullopt;
  return g;
}

// The product's operands and epilogue, when it is one the halves can be split from.
struct Product {
  OpKind fusedKind;
  Convolution2DDescriptor descriptor;
  EpilogueAttributes epilogue;
  int weightAxis = 0;  // the output channels' axis of the weights
};

std::optional<Product> productAt(const Rewriter& r, NodeId id) {
  const Node& n = r.node(id);
  Product p;
  switch (n.kind) {
    case OpKind::MatrixMultiplication:
      p.fusedKind = OpKind::FusedMatrixMultiplication;
      p.epilogue.productShape = n.shape;
      break;
    case OpKind::FusedMatrixMultiplication:
      p.fusedKind = OpKind::FusedMatrixMultiplication;
      p.epilogue = n.as<EpilogueAttributes>();
      break;
    case OpKind::Convolution2D:
      p.fusedKind = OpKind::FusedConvolution2D;
      p.descriptor = n.as<ConvolutionAttributes>().descriptor;
      p.epilogue.productShape = n.shape;
      break;
    case OpKind::FusedConvolution2D:
      p.fusedKind = OpKind::FusedConvolution2D;
      p.descriptor = n.as<FusedConvolutionAttributes>().descriptor;
      p.epilogue = n.as<FusedConvolutionAttributes>().epilogue;
      break;
    default:
      return std::nullopt;
  }
  const EpilogueAttributes& e = p.epilogue;
  if (!isFloatingPoint(n.type) || e.activation != FusedActivation::None || e.channelAddend || e.multiplier ||
      e.residual)
    return std::nullopt;
  // Halves of the output channels are halves of the weights' (whole groups only).
  if (p.fusedKind == OpKind::FusedConvolution2D && p.descriptor.groups != 1) return std::nullopt;
  p.weightAxis = p.fusedKind == OpKind::FusedConvolution2D ? 0 : static_cast<int>(r.node(n.inputs[1]).shape.size()) - 1;
  return p;
}

Node sliceOf(const Rewriter& r, NodeId of, int axis, int64_t start, int64_t length) {
  Node n;
  n.kind = OpKind::Slice;
  n.inputs = {of};
  n.shape = r.node(of).shape;
  n.shape[axis] = length;
  n.type = r.node(of).type;
  n.attributes = SliceAttributes{axis, start, length};
  return n;
}

Attributes productAttributes(const Product& p, const EpilogueAttributes& e) {
  if (p.fusedKind == OpKind::FusedConvolution2D) return FusedConvolutionAttributes{p.descriptor, e};
  return e;
}

}  // namespace

bool rewriteGatedGelu(Rewriter& r, NodeId productId) {
  const std::optional<Product> product = productAt(r, productId);
  if (!product) return false;
  const Node p = r.node(productId);
  const int64_t channels = product->epilogue.productShape.back();
  if (channels % 2 != 0 || p.shape.back() != channels) return false;
  const int64_t half = channels / 2;
  // The halves are taken of the product, maybe through a reshape that keeps the channels last.
  NodeId whole = productId;
  if (NodeId reshaped = r.soleUser(productId);
      reshaped.valid() && r.node(reshaped).kind == OpKind::Reshape && r.node(reshaped).shape.back() == channels)
    whole = reshaped;
  if (r.isTarget(whole) || r.users(whole).size() != 2) return false;
  const int lastAxis = static_cast<int>(r.node(whole).shape.size()) - 1;
  NodeId slices[2];
  for (int i = 0; i < 2; ++i) {
    slices[i] = r.users(whole)[i];
    const Node& s = r.node(slices[i]);
    if (s.kind != OpKind::Slice || s.as<SliceAttributes>().axis != lastAxis || s.as<SliceAttributes>().length != half)
      return false;
  }
  if (slices[0] == slices[1]) return false;
  for (int valueSide = 0; valueSide < 2; ++valueSide) {
    const NodeId value = slices[valueSide], gate = slices[1 - valueSide];
    const int64_t valueStart = r.node(value).as<SliceAttributes>().start;
    const int64_t gateStart = r.node(gate).as<SliceAttributes>().start;
    if (valueStart + gateStart != half || std::min(valueStart, gateStart) != 0) return false;
    const std::optional<GeluNodes> gelu = geluOf(r, gate);
    if (!gelu) continue;
    const NodeId root = r.soleUser(gelu->product);
    if (!root.valid() || r.soleUser(value) != root) continue;
    const Node& m = r.node(root);
    if (m.kind != OpKind::Multiplication || m.shape != r.node(value).shape || !reads(m, value, gelu->product)) continue;

    std::vector<NodeId> absorbed{productId, value, gate, gelu->scaled, gelu->erf, gelu->plusOne, gelu->half,
                                 gelu->product};
    if (whole != productId) absorbed.push_back(whole);
    std::sort(absorbed.begin(), absorbed.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
    const NodeId source = p.inputs[0], weights = p.inputs[1];
    const bool bias = product->epilogue.bias;
    const NodeId biasRow = epilogueInputs(p.inputs, product->epilogue).bias;
    r.replace(root, product->fusedKind, productInputs(source, weights, {.bias = biasRow}),
              productAttributes(*product, product->epilogue), absorbed);

    // The absorbed nodes' places, in order, hold the new ones: the weights' (and bias') halves,
    // then the gate's product, which reads them.
    size_t slot = 0;
    auto place = [&](Node n) {
      const NodeId at = absorbed[slot++];
      n.name = p.name;
      r.revive(at, std::move(n));
      return at;
    };
    const NodeId gateWeights = place(sliceOf(r, weights, product->weightAxis, gateStart, half));
    const NodeId valueWeights = place(sliceOf(r, weights, product->weightAxis, valueStart, half));
    const int biasAxis = bias ? static_cast<int>(r.node(biasRow).shape.size()) - 1 : 0;
    const NodeId gateBias = bias ? place(sliceOf(r, biasRow, biasAxis, gateStart, half)) : NodeId{};
    const NodeId valueBias = bias ? place(sliceOf(r, biasRow, biasAxis, valueStart, half)) : NodeId{};

    EpilogueAttributes e = product->epilogue;
    e.productShape.back() = half;
    EpilogueAttributes gated = e;
    gated.activation = FusedActivation::Gelu;
    // 1/sqrt(2) rounded to float32 is the exact GELU's: no scaling around it then.
    const double scale = gelu->factor * std::sqrt(2.0);
    gated.activationScale = std::abs(scale - 1.0) < 1e-7 ? 1.0f : static_cast<float>(scale);
    Node gateProduct;
    gateProduct.kind = product->fusedKind;
    gateProduct.inputs = productInputs(source, gateWeights, {.bias = gateBias});
    gateProduct.shape = e.productShape;
    gateProduct.type = p.type;
    gateProduct.attributes = productAttributes(*product, gated);
    const NodeId gateValues = place(std::move(gateProduct));

    e.multiplier = true;
    r.replace(root, product->fusedKind,
              productInputs(source, valueWeights, {.bias = valueBias, .multiplier = gateValues}),
              productAttributes(*product, e), {});
    return true;
  }
  return false;
}

}  // namespace tavik::engine
