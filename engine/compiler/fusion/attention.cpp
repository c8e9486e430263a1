// Attention as one kernel that never holds the score matrix, and the per-head form (heads
// sliced apart and concatenated again) as one kernel over all heads.
#include <algorithm>

#include "engine/compiler/fusion/rules.h"
#include "engine/compiler/shape_rules.h"

namespace tavik::engine {

namespace {

// The pattern as far as it is matched, from the second product back to the scores: the node
// that computes the scores seen so far, the nodes absorbed and what the kernel takes.
struct AttentionMatch {
  NodeId scores;
  std::vector<NodeId> inside;
  AttentionAttributes attributes;
  NodeId mask;
};

// scores = x * c read only by `user`: x becomes the scores, c goes into the scale. False when x
// has another reader, which keeps the pattern apart.
bool takeScoreScale(const Rewriter& r, AttentionMatch& m, NodeId user) {
  const auto scaled = r.scaledBy(m.scores, user);
  if (!scaled) return true;
  m.inside.push_back(m.scores);
  m.attributes.scale *= scaled->second;
  m.scores = scaled->first;
  return r.soleUser(m.scores) == m.inside.back();
}

// An additive mask on the (maybe scaled) scores, as the text encoder's causal mask.
bool takeMask(const Rewriter& r, AttentionMatch& m) {
  const Node& added = r.node(m.scores);
  int chainSide = -1;
  for (int side = 0; side < 2; ++side) {
    const Node& operand = r.node(added.inputs[side]);
    if (operand.shape == added.shape &&
        (operand.kind == OpKind::MatrixMultiplication || operand.kind == OpKind::Multiplication))
      chainSide = side;
  }
  if (chainSide < 0) return false;
  m.mask = added.inputs[1 - chainSide];
  if (!broadcastsTo(r.node(m.mask).shape, added.shape) || r.node(m.mask).type != added.type) return false;
  m.inside.push_back(m.scores);
  const NodeId masked = m.scores;
  m.scores = added.inputs[chainSide];
  return r.soleUser(m.scores) == masked;
}

}  // namespace

bool rewriteAttention(Rewriter& r, NodeId output) {
  const Node& o = r.node(output);
  if (o.kind != OpKind::MatrixMultiplication || o.shape.size() < 2) return false;
  const NodeId probabilities = o.inputs[0], values = o.inputs[1];
  const Node& p = r.node(probabilities);
  if (p.kind != OpKind::SoftMax || p.as<AxisAttributes>().axis != static_cast<int>(p.shape.size()) - 1) return false;
  if (r.soleUser(probabilities) != output) return false;
  AttentionMatch m{p.inputs[0], {output, probabilities}, {}, {}};
  if (r.soleUser(m.scores) != probabilities) return false;
  if (r.node(m.scores).kind == OpKind::Addition) {
    if (!takeMask(r, m)) return false;
    if (!takeScoreScale(r, m, m.inside.back())) return false;
  } else if (!takeScoreScale(r, m, probabilities)) {
    return false;
  }
  const Node& s = r.node(m.scores);
  if (s.kind != OpKind::MatrixMultiplication) return false;
  m.inside.push_back(m.scores);
  // A scale on the queries or on the keys goes inside too.
  NodeId q = s.inputs[0], keysTransposed = s.inputs[1];
  if (auto scaled = r.scaledBy(q, m.scores)) {
    m.inside.push_back(q);
    q = scaled->first, m.attributes.scale *= scaled->second;
  } else if (auto scaledKeys = r.scaledBy(keysTransposed, m.scores)) {
    m.inside.push_back(keysTransposed);
    keysTransposed = scaledKeys->first, m.attributes.scale *= scaledKeys->second;
  }
  const size_t rank = o.shape.size();
  if (r.node(q).shape.size() != rank || r.node(keysTransposed).shape.size() != rank ||
      r.node(values).shape.size() != rank)
    return false;  // batch axes of differing rank: left to the plain products
  // The only reader swaps heads and tokens: the kernel writes in that order, so the swap (and a
  // reshape after it) costs nothing.
  NodeId root = output;
  if (const NodeId t = r.soleUser(output); t.valid() && rank >= 3 && r.node(t).kind == OpKind::Transpose) {
    const auto& axes = r.node(t).as<TransposeAttributes>();
    if (axes.first == static_cast<int>(rank) - 3 && axes.second == static_cast<int>(rank) - 2) {
      m.attributes.transposedOutput = true;
      root = t;
    }
  }
  std::vector<NodeId> inputs{q, keysTransposed, values};
  if (m.mask.valid()) {
    m.attributes.mask = true;
    inputs.push_back(m.mask);
  }
  r.replace(root, OpKind::Attention, std::move(inputs), m.attributes, m.inside);
  return true;
}

bool rewriteAttentionHeads(Rewriter& r, NodeId c) {
  const Node& cat = r.node(c);
  if (cat.kind != OpKind::Concat) return false;
  // Every part one head's attention, written in heads-and-tokens order, read only here.
  for (NodeId part : cat.inputs) {
    const Node& n = r.node(part);
    if (n.kind != OpKind::Attention || !n.as<AttentionAttributes>().transposedOutput || r.soleUser(part) != c ||
        std::count(cat.inputs.begin(), cat.inputs.end(), part) != 1)
      return false;
  }
  const int rank = static_cast<int>(cat.shape.size());
  const int headAxis = rank - 3;  // in the products' order; rank - 2 in the parts'
  if (cat.as<AxisAttributes>().axis != rank - 2) return false;
  const Node& first = r.node(cat.inputs[0]);
  const AttentionAttributes& firstAttributes = first.as<AttentionAttributes>();
  // The tensor `slice` cuts heads [start, start + length) from, read by nothing else; or none.
  auto slicedFrom = [&](NodeId slice, int64_t start, int64_t length) {
    const Node& s = r.node(slice);
    if (s.kind != OpKind::Slice || !r.soleUser(slice).valid()) return NodeId{};
    const auto& at = s.as<SliceAttributes>();
    return at.axis == headAxis && at.start == start && at.length == length ? s.inputs[0] : NodeId{};
  };
  NodeId q, k, v;
  std::vector<NodeId> inside, keySlices;
  int64_t heads = 0;
  for (NodeId part : cat.inputs) {
    const Node& n = r.node(part);
    const AttentionAttributes& a = n.as<AttentionAttributes>();
    if (a.scale != firstAttributes.scale || a.mask != firstAttributes.mask) return false;
    if (a.mask && n.inputs[3] != first.inputs[3]) return false;
    const int64_t length = n.shape[rank - 2];
    const NodeId qj = slicedFrom(n.inputs[0], heads, length), kj = slicedFrom(n.inputs[1], heads, length),
                 vj = slicedFrom(n.inputs[2], heads, length);
    if (!qj.valid() || !kj.valid() || !vj.valid()) return false;
    if (part != cat.inputs[0] && (qj != q || kj != k || vj != v)) return false;
    q = qj, k = kj, v = vj;
    keySlices.push_back(n.inputs[1]);
    inside.insert(inside.end(), {part, n.inputs[0], n.inputs[1], n.inputs[2]});
    heads += length;
  }
  if (r.node(q).shape[headAxis] != heads || r.node(k).shape[headAxis] != heads || r.node(v).shape[headAxis] != heads)
    return false;
  AttentionAttributes merged = firstAttributes;
  NodeId keys = k;
  // Keys scaled before the split, read only by the heads: the scale goes inside too.
  if (!r.isTarget(k) && r.users(k).size() == keySlices.size() && r.node(k).kind == OpKind::Multiplication) {
    const Node& m = r.node(k);
    for (int side = 0; side < 2; ++side) {
      const std::optional<float> scale = r.scalarConstant(m.inputs[side]);
      if (!scale || r.node(m.inputs[1 - side]).shape != m.shape) continue;
      inside.push_back(k);
      keys = m.inputs[1 - side];
      merged.scale *= *scale;
      break;
    }
  }
  std::vector<NodeId> inputs{q, keys, v};
  if (merged.mask) inputs.push_back(first.inputs[3]);
  r.replace(c, OpKind::Attention, std::move(inputs), merged, inside);
  return true;
}

}  // namespace tavik::engine
