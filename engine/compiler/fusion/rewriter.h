#pragma once
// What the fusion rules run on. A rule looks at one node and, where its pattern starts there,
// puts one fused node in the place of the pattern's last node (whose value it computes) and
// marks the pattern's other nodes dead; the pass then sweeps them away. A node goes inside a
// fused node only when every value it feeds is inside too, so an extra reader in the middle of
// a pattern keeps it apart. Patterns are matched on the IR, never on names.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/compiler/ir.h"
#include "engine/compiler/program.h"

namespace tavik::engine {

class Rewriter {
 public:
  explicit Rewriter(Program& program);

  size_t size() const { return ir_.nodes.size(); }
  const Node& node(NodeId id) const { return ir_[id]; }
  bool isDead(NodeId id) const { return dead_[id.value] != 0; }
  bool isTarget(NodeId id) const { return isTarget_[id.value] != 0; }
  // The nodes reading `id` (one entry per operand that reads it).
  const std::vector<NodeId>& users(NodeId id) const { return users_[id.value]; }
  // The only reader of `id`, when it has exactly one and is not a target.
  NodeId soleUser(NodeId id) const;

  // Makes `root` compute `kind` over `inputs` (keeping its shape, type and name) and marks
  // `absorbed` dead. Each absorbed node may be read only by `root` and the others absorbed,
  // and none may be a target: an internal error otherwise.
  void replace(NodeId root, OpKind kind, std::vector<NodeId> inputs, Attributes attributes,
               std::span<const NodeId> absorbed);
  // Puts `node` in the place of `slot`, a node absorbed by an earlier replace: for a pattern
  // whose fused form is more than one node. Its inputs must be live nodes before `slot`.
  void revive(NodeId slot, Node node);

  // --- pattern pieces more than one rule reads
  // A constant, maybe seen through view operations.
  bool isConstantChain(NodeId id) const;
  // The value of a floating-point constant of one element (or a splat), if `id` is one.
  std::optional<float> scalarConstant(NodeId id) const;
  // x * c with c a scalar constant, read only by `user`: x and c.
  std::optional<std::pair<NodeId, float>> scaledBy(NodeId id, NodeId user) const;
  // y * sigmoid(y) (either operand order), y read only there: the multiplication, or none.
  NodeId siluOf(NodeId y) const;
  // A dense row of `channels` floating-point constants, all axes 1 but the last (through
  // reshapes only), as a kernel reads a bias.
  bool isChannelVector(NodeId id, int64_t channels) const;

 private:
  GraphIR& ir_;
  std::vector<std::vector<NodeId>> users_;
  std::vector<char> isTarget_, dead_;
};

// The operand of the two-operand node `n` that is not `one`.
inline NodeId otherInput(const Node& n, NodeId one) { return n.inputs[0] == one ? n.inputs[1] : n.inputs[0]; }

using RewriteRule = bool (*)(Rewriter&, NodeId);

// The order a rule is offered the nodes in: forwards suits patterns that grow from their first
// node, backwards those that grow from their last.
enum class Walk { Forward, Backward };

// Offers every live node to `rule` once, then sweeps the dead nodes away.
void rewriteAll(Program& program, RewriteRule rule, Walk walk);

}  // namespace tavik::engine
