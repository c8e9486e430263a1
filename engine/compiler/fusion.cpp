// Fusion decisions, by pattern on the IR (never by names). A node is computed inside another
// step only when every value it feeds is inside that step too, so an extra consumer in the
// middle of a pattern keeps it apart.
#include <algorithm>

#include "engine/compiler/ir.h"
#include "engine/compiler/passes.h"
#include "engine/compiler/reference.h"
#include "engine/compiler/shape_rules.h"

#include <optional>

namespace tavik::engine {

namespace {

class Matcher {
 public:
  explicit Matcher(Program& program) : p_(program), ir_(program.ir), users_(ir_.nodes.size()) {
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i)
      for (NodeId in : ir_.nodes[i].inputs) users_[in.value].push_back(NodeId{i});
    isTarget_.assign(ir_.nodes.size(), 0);
    for (NodeId t : p_.targets) isTarget_[t.value] = 1;
  }

  void run() {
    Fusion& f = p_.fusion;
    f.absorbed.assign(ir_.nodes.size(), 0);
    f.elementwiseRoot.assign(ir_.nodes.size(), NodeId{});
    f.writtenInPlace.assign(ir_.nodes.size(), 0);
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i) {
      const OpKind k = ir_.nodes[i].kind;
      if (k == OpKind::MatrixMultiplication) matchAttention(NodeId{i});
      if ((k == OpKind::MatrixMultiplication || k == OpKind::Convolution2D) && !claimed(NodeId{i}))
        matchKernelEpilogue(NodeId{i});
      if (k == OpKind::Normalization) matchNormalization(NodeId{i});
    }
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i)
      if (ir_.nodes[i].kind == OpKind::Concat) mergeHeads(NodeId{i});
    groupElementwise();
  }

 private:
  const Node& node(NodeId id) const { return ir_[id]; }
  // The only user of `id`, when it has exactly one and is not a target.
  NodeId soleUser(NodeId id) const {
    if (isTarget_[id.value] || users_[id.value].size() != 1) return NodeId{};
    return users_[id.value][0];
  }
  // Already computed inside, or written by, another fused step.
  bool claimed(NodeId id) const {
    return id.valid() && (p_.fusion.absorbed[id.value] || p_.fusion.kernels.count(id.value) ||
                          p_.fusion.normalizations.count(id.value) || p_.fusion.attentions.count(id.value));
  }
  // The sole user of `id`, when no other fusion has it.
  NodeId nextInChain(NodeId id) const {
    const NodeId user = soleUser(id);
    return claimed(user) ? NodeId{} : user;
  }
  NodeId otherInput(const Node& n, NodeId one) const { return n.inputs[0] == one ? n.inputs[1] : n.inputs[0]; }

  bool isConstantChain(NodeId id) const {
    const Node& n = node(id);
    if (n.kind == OpKind::Constant) return true;
    return isViewOperation(n.kind) && isConstantChain(n.inputs[0]);
  }

  // Per-channel constant: all axes 1 but the last, which is `channels`, and exactly that many
  // values behind it (reshapes only), since the kernel reads them as one dense row.
  bool isChannelVector(NodeId id, int64_t channels) const {
    const Node& n = node(id);
    if (n.shape.empty() || n.shape.back() != channels) return false;
    for (size_t a = 0; a + 1 < n.shape.size(); ++a)
      if (n.shape[a] != 1) return false;
    const Node* base = &n;
    while (base->kind == OpKind::Reshape) base = &node(base->inputs[0]);
    return base->kind == OpKind::Constant && !base->as<ConstantAttributes>().splat &&
           elementCount(base->shape) == channels && isFloatingPoint(base->type);
  }

  // y * sigmoid(y) (either operand order) using y only there: the multiplication, or none.
  NodeId siluOf(NodeId y) const {
    if (isTarget_[y.value] || users_[y.value].size() != 2) return NodeId{};
    NodeId sigmoid, product;
    for (NodeId u : users_[y.value]) {
      if (node(u).kind == OpKind::Sigmoid) sigmoid = u;
      if (node(u).kind == OpKind::Multiplication) product = u;
    }
    if (!sigmoid.valid() || !product.valid() || soleUser(sigmoid) != product) return NodeId{};
    const Node& m = node(product);
    if (!((m.inputs[0] == y && m.inputs[1] == sigmoid) || (m.inputs[0] == sigmoid && m.inputs[1] == y)))
      return NodeId{};
    return product;
  }

  void matchKernelEpilogue(NodeId product) {
    const Node& p = node(product);
    if (!isFloatingPoint(p.type)) return;
    const int64_t channels = p.shape.back();
    KernelFusion fusion{product, {}, FusedActivation::None, {}};
    std::vector<NodeId> inside{product};
    NodeId current = product;
    if (NodeId add = nextInChain(current); add.valid() && node(add).kind == OpKind::Addition &&
                                        node(add).shape == p.shape &&
                                        isChannelVector(otherInput(node(add), current), channels)) {
      fusion.bias = otherInput(node(add), current);
      current = add;
      inside.push_back(add);
    }
    if (NodeId silu = siluOf(current); silu.valid() && !claimed(silu)) {
      fusion.activation = FusedActivation::SiLU;
      for (NodeId u : users_[current.value]) inside.push_back(u);
      current = silu;
    }
    // The residual addition, also when a reshape comes first (a linear layer runs as a 1x1
    // convolution of its reshaped input): the same dense elements, added in the product's shape.
    NodeId addend = current;
    if (NodeId r = nextInChain(current); r.valid() && node(r).kind == OpKind::Reshape) addend = r;
    if (NodeId add = nextInChain(addend); add.valid() && node(add).kind == OpKind::Addition &&
                                          node(add).shape == node(addend).shape &&
                                          node(add).inputs[0] != node(add).inputs[1]) {
      const NodeId residual = otherInput(node(add), addend);
      if (node(residual).shape == node(addend).shape && node(residual).type == p.type &&
          !p_.fusion.absorbed[residual.value]) {
        fusion.residual = residual;
        if (addend != current) inside.push_back(addend);
        current = add;
        inside.push_back(add);
      }
    }
    if (current == product) return;
    for (NodeId n : inside)
      if (n != current) p_.fusion.absorbed[n.value] = 1;
    p_.fusion.kernels[current.value] = fusion;
  }

  void matchNormalization(NodeId norm) {
    const Node& n = node(norm);
    const NodeId h = n.inputs[0], mean = n.inputs[1], variance = n.inputs[2];
    const Node& x = node(h);
    if (node(mean).kind != OpKind::Mean || node(variance).kind != OpKind::Variance) return;
    if (node(mean).inputs[0] != h || node(variance).inputs[0] != h) return;
    if (soleUser(mean) != norm || soleUser(variance) != norm) return;
    const auto& axes = node(mean).as<AxesAttributes>().axes;
    if (axes != node(variance).as<AxesAttributes>().axes || n.shape != x.shape) return;
    const int rank = static_cast<int>(x.shape.size());
    Fusion::Normalization fused;
    fused.input = h;
    fused.epsilon = n.as<NormalizationAttributes>().epsilon;
    if (axes == std::vector<int>{rank - 1}) {
      // layer norm over the last axis
    } else if (rank >= 3 && axes.back() == rank - 1 && axes.front() == 1 &&
               static_cast<int>(axes.size()) == rank - 2 &&
               std::find(axes.begin(), axes.end(), rank - 2) == axes.end()) {
      // group norm: [N, positions..., groups, channels per group]
      fused.grouped = true;
      fused.groups = x.shape[rank - 2];
    } else {
      return;
    }
    // Scale and shift per channel: constants varying only over the channel axes.
    auto perChannel = [&](NodeId id) {
      const Shape& s = node(id).shape;
      if (!isConstantChain(id) || s.size() > x.shape.size()) return false;
      const size_t offset = x.shape.size() - s.size();
      const size_t firstChannelAxis = fused.grouped ? x.shape.size() - 2 : x.shape.size() - 1;
      for (size_t a = 0; a < s.size(); ++a) {
        const size_t axis = a + offset;
        if (axis < firstChannelAxis ? s[a] != 1 : (s[a] != 1 && s[a] != x.shape[axis])) return false;
      }
      return true;
    };
    if (!perChannel(n.inputs[3]) || !perChannel(n.inputs[4])) return;
    fused.scale = n.inputs[3];
    fused.shift = n.inputs[4];
    // A reshape back to the layer's shape and a SiLU after it come along.
    NodeId current = norm;
    std::vector<NodeId> inside{mean, variance, norm};
    NodeId shaped = current;
    if (NodeId r = nextInChain(current); r.valid() && node(r).kind == OpKind::Reshape) shaped = r;
    if (NodeId silu = siluOf(shaped); silu.valid() && !claimed(silu)) {
      fused.silu = true;
      if (shaped != current) inside.push_back(shaped);
      for (NodeId u : users_[shaped.value]) inside.push_back(u);
      current = silu;
    }
    for (NodeId id : inside)
      if (id != current) p_.fusion.absorbed[id.value] = 1;
    p_.fusion.normalizations[current.value] = fused;
  }

  // The value of a scalar constant (a splat or a one-element constant), if `id` is one.
  std::optional<float> scalarConstant(NodeId id) const {
    if (!isConstantChain(id) || elementCount(node(id).shape) != 1) {
      const Node& n = node(id);
      if (n.kind != OpKind::Constant || !n.as<ConstantAttributes>().splat) return std::nullopt;
    }
    const Node* base = &node(id);
    while (base->kind != OpKind::Constant) base = &node(base->inputs[0]);
    if (!isFloatingPoint(base->type)) return std::nullopt;
    Node one = *base;
    one.shape = {};
    if (!one.as<ConstantAttributes>().splat && elementCount(base->shape) != 1) return std::nullopt;
    return constantValue(one).floats[0];
  }

  // x * c with c a scalar constant and x * c read only by `user`: gives x and c.
  std::optional<std::pair<NodeId, float>> scaledBy(NodeId id, NodeId user) const {
    const Node& n = node(id);
    if (n.kind != OpKind::Multiplication || soleUser(id) != user || claimed(id)) return std::nullopt;
    for (int side = 0; side < 2; ++side) {
      if (std::optional<float> c = scalarConstant(n.inputs[side]); c && node(n.inputs[1 - side]).shape == n.shape)
        return std::make_pair(n.inputs[1 - side], *c);
    }
    return std::nullopt;
  }

  void matchAttention(NodeId output) {
    const Node& o = node(output);
    if (claimed(output) || o.shape.size() < 2) return;
    const NodeId probabilities = o.inputs[0], values = o.inputs[1];
    const Node& p = node(probabilities);
    if (p.kind != OpKind::SoftMax || p.as<AxisAttributes>().axis != static_cast<int>(p.shape.size()) - 1) return;
    if (soleUser(probabilities) != output || claimed(probabilities)) return;
    Fusion::Attention a;
    std::vector<NodeId> inside{probabilities};
    NodeId scores = p.inputs[0];
    if (soleUser(scores) != probabilities || claimed(scores)) return;
    // An additive mask on the scaled scores (the causal mask of the text encoder).
    if (const Node& added = node(scores); added.kind == OpKind::Addition) {
      int chainSide = -1;
      for (int side = 0; side < 2; ++side) {
        const Node& operand = node(added.inputs[side]);
        if (operand.shape == added.shape &&
            (operand.kind == OpKind::MatrixMultiplication || operand.kind == OpKind::Multiplication))
          chainSide = side;
      }
      if (chainSide < 0) return;
      a.mask = added.inputs[1 - chainSide];
      if (!broadcastsTo(node(a.mask).shape, added.shape) || node(a.mask).type != added.type) return;
      inside.push_back(scores);
      const NodeId masked = scores;
      scores = added.inputs[chainSide];
      if (soleUser(scores) != masked || claimed(scores)) return;
      if (auto scaled = scaledBy(scores, masked)) {
        inside.push_back(scores);
        a.scale *= scaled->second;
        scores = scaled->first;
        if (soleUser(scores) != inside.back() || claimed(scores)) return;
      }
    } else if (auto scaled = scaledBy(scores, probabilities)) {
      inside.push_back(scores);
      a.scale *= scaled->second;
      scores = scaled->first;
      if (soleUser(scores) != inside.back() || claimed(scores)) return;
    }
    const Node& s = node(scores);
    if (s.kind != OpKind::MatrixMultiplication) return;
    inside.push_back(scores);
    a.q = s.inputs[0];
    a.keysTransposed = s.inputs[1];
    if (auto scaled = scaledBy(a.q, scores)) {
      inside.push_back(a.q);
      a.q = scaled->first, a.scale *= scaled->second;
    } else if (auto scaledKeys = scaledBy(a.keysTransposed, scores)) {
      inside.push_back(a.keysTransposed);
      a.keysTransposed = scaledKeys->first, a.scale *= scaledKeys->second;
    }
    a.v = values;
    const size_t rank = o.shape.size();
    if (node(a.q).shape.size() != rank || node(a.keysTransposed).shape.size() != rank ||
        node(a.v).shape.size() != rank)
      return;  // batch axes of differing rank: left to the plain products
    if (NodeId t = soleUser(output); t.valid() && rank >= 3 && node(t).kind == OpKind::Transpose) {
      const auto& axes = node(t).as<TransposeAttributes>();
      a.writeTransposed = axes.first == static_cast<int>(rank) - 3 && axes.second == static_cast<int>(rank) - 2;
      const NodeId c = soleUser(t);
      if (a.writeTransposed && c.valid() && node(c).kind == OpKind::Concat &&
          std::count(node(c).inputs.begin(), node(c).inputs.end(), t) == 1) {
        const int axis = node(c).as<AxisAttributes>().axis;
        for (NodeId part : node(c).inputs) {
          if (part == t) break;
          a.concatOffset += node(part).shape[axis];
        }
        a.concat = c;
        p_.fusion.writtenInPlace[t.value] = 1;
      }
    }
    for (NodeId id : inside) p_.fusion.absorbed[id.value] = 1;
    p_.fusion.attentions[output.value] = a;
  }

  // The per-head form: every part of concatenation `c` is one head's attention, and the heads
  // read consecutive slices along the head axis of the same q, k and v, in order and covering
  // them whole. Then one step computes all heads from the unsliced tensors, keyed by `c`.
  void mergeHeads(NodeId c) {
    Fusion& f = p_.fusion;
    const Node& cat = node(c);
    std::vector<NodeId> outputs;
    for (NodeId part : cat.inputs) {
      if (!f.writtenInPlace[part.value]) return;
      const NodeId o = node(part).inputs[0];
      const auto it = f.attentions.find(o.value);
      if (it == f.attentions.end() || it->second.concat != c) return;
      outputs.push_back(o);
    }
    const int rank = static_cast<int>(node(outputs[0]).shape.size());
    const int headAxis = rank - 3;
    if (cat.as<AxisAttributes>().axis != rank - 2) return;
    const Fusion::Attention& first = f.attentions.at(outputs[0].value);
    // The tensor `slice` cuts heads [start, start + length) from, read by nothing else; or none.
    auto slicedFrom = [&](NodeId slice, int64_t start, int64_t length) {
      const Node& s = node(slice);
      if (s.kind != OpKind::Slice || !soleUser(slice).valid()) return NodeId{};
      const auto& at = s.as<SliceAttributes>();
      return at.axis == headAxis && at.start == start && at.length == length ? s.inputs[0] : NodeId{};
    };
    NodeId q, k, v;
    std::vector<NodeId> keySlices;
    int64_t heads = 0;
    for (NodeId o : outputs) {
      const Fusion::Attention& a = f.attentions.at(o.value);
      if (a.scale != first.scale || a.mask != first.mask || !a.writeTransposed) return;
      const int64_t length = node(o).shape[headAxis];
      const NodeId qj = slicedFrom(a.q, heads, length), kj = slicedFrom(a.keysTransposed, heads, length),
                   vj = slicedFrom(a.v, heads, length);
      if (!qj.valid() || !kj.valid() || !vj.valid()) return;
      if (o != outputs[0] && (qj != q || kj != k || vj != v)) return;
      q = qj, k = kj, v = vj;
      keySlices.push_back(a.keysTransposed);
      heads += length;
    }
    if (node(q).shape[headAxis] != heads || node(k).shape[headAxis] != heads || node(v).shape[headAxis] != heads)
      return;
    Fusion::Attention merged = first;
    merged.q = q, merged.keysTransposed = k, merged.v = v, merged.concatOffset = 0;
    // Keys scaled before the split, read only by the heads: the scale goes inside too.
    if (!isTarget_[k.value] && users_[k.value].size() == keySlices.size() && !claimed(k) &&
        node(k).kind == OpKind::Multiplication) {
      const Node& m = node(k);
      for (int side = 0; side < 2; ++side) {
        const std::optional<float> scale = scalarConstant(m.inputs[side]);
        if (!scale || node(m.inputs[1 - side]).shape != m.shape) continue;
        f.absorbed[k.value] = 1;
        merged.keysTransposed = m.inputs[1 - side];
        merged.scale *= *scale;
        break;
      }
    }
    for (NodeId o : outputs) {
      f.attentions.erase(o.value);
      f.absorbed[o.value] = 1;
    }
    f.attentions[c.value] = merged;
  }

  static bool isElementwise(OpKind k) {
    return isUnaryElementwise(k) || isBinaryElementwise(k) || k == OpKind::Clamp || k == OpKind::Normalization;
  }

  // Chains and trees of element-wise nodes of one shape become one loop, rooted at the node
  // that is stored. Walking backwards, a node joins its users' loop when all of them are in
  // the same loop.
  void groupElementwise() {
    Fusion& f = p_.fusion;
    auto eligible = [&](uint32_t i) {
      return isElementwise(ir_.nodes[i].kind) && !f.absorbed[i] && !f.kernels.count(i) &&
             !f.normalizations.count(i) && !f.attentions.count(i);
    };
    for (uint32_t i = static_cast<uint32_t>(ir_.nodes.size()); i-- > 0;) {
      if (!eligible(i)) continue;
      f.elementwiseRoot[i] = NodeId{i};
      if (isTarget_[i] || users_[i].empty()) continue;
      NodeId root;
      bool joins = true;
      for (NodeId u : users_[i]) {
        if (!eligible(u.value) || ir_[u].shape != ir_.nodes[i].shape ||
            (root.valid() && f.elementwiseRoot[u.value] != root)) {
          joins = false;
          break;
        }
        root = f.elementwiseRoot[u.value];
      }
      if (joins) f.elementwiseRoot[i] = root;
    }
  }

  Program& p_;
  const GraphIR& ir_;
  std::vector<std::vector<NodeId>> users_;
  std::vector<char> isTarget_;
};

}  // namespace

void fuse(Program& program) { Matcher(program).run(); }

}  // namespace tavik::engine
