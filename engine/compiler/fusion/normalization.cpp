// A normalisation with its statistics, per-channel scale and shift, and a following SiLU in one
// kernel: layer norm over the last axis, group norm over positions and channel groups.
#include <algorithm>

#include "engine/compiler/fusion/rules.h"

namespace tavik::engine {

bool rewriteNormalization(Rewriter& r, NodeId norm) {
  const Node& n = r.node(norm);
  if (n.kind != OpKind::Normalization) return false;
  const NodeId h = n.inputs[0], mean = n.inputs[1], variance = n.inputs[2];
  const Node& x = r.node(h);
  if (r.node(mean).kind != OpKind::Mean || r.node(variance).kind != OpKind::Variance) return false;
  if (r.node(mean).inputs[0] != h || r.node(variance).inputs[0] != h) return false;
  if (r.soleUser(mean) != norm || r.soleUser(variance) != norm) return false;
  const auto& axes = r.node(mean).as<AxesAttributes>().axes;
  if (axes != r.node(variance).as<AxesAttributes>().axes || n.shape != x.shape) return false;
  const int rank = static_cast<int>(x.shape.size());
  FusedNormalizationAttributes fused;
  fused.epsilon = n.as<NormalizationAttributes>().epsilon;
  if (axes == std::vector<int>{rank - 1}) {
    // layer norm over the last axis
  } else if (rank >= 3 && axes.back() == rank - 1 && axes.front() == 1 && static_cast<int>(axes.size()) == rank - 2 &&
             std::find(axes.begin(), axes.end(), rank - 2) == axes.end()) {
    // group norm: [N, positions..., groups, channels per group]
    fused.grouped = true;
    fused.groups = x.shape[rank - 2];
  } else {
    return false;
  }
  // Scale and shift per channel: constants varying only over the channel axes.
  auto perChannel = [&](NodeId id) {
    const Shape& s = r.node(id).shape;
    if (!r.isConstantChain(id) || s.size() > x.shape.size()) return false;
    const size_t offset = x.shape.size() - s.size();
    const size_t firstChannelAxis = fused.grouped ? x.shape.size() - 2 : x.shape.size() - 1;
    for (size_t a = 0; a < s.size(); ++a) {
      const size_t axis = a + offset;
      if (axis < firstChannelAxis ? s[a] != 1 : (s[a] != 1 && s[a] != x.shape[axis])) return false;
    }
    return true;
  };
  if (!perChannel(n.inputs[3]) || !perChannel(n.inputs[4])) return false;
  std::vector<NodeId> inputs{h, n.inputs[3], n.inputs[4]};
  // A reshape back to the layer's shape and a SiLU after it come along.
  NodeId current = norm;
  std::vector<NodeId> inside{mean, variance, norm};
  NodeId shaped = current;
  if (NodeId reshaped = r.soleUser(current); reshaped.valid() && r.node(reshaped).kind == OpKind::Reshape)
    shaped = reshaped;
  if (NodeId silu = r.siluOf(shaped); silu.valid()) {
    fused.silu = true;
    if (shaped != current) inside.push_back(shaped);
    for (NodeId u : r.users(shaped)) inside.push_back(u);
    current = silu;
  }
  r.replace(current, OpKind::FusedNormalization, std::move(inputs), fused, inside);
  return true;
}

}  // namespace tavik::engine
