/*
 * Holds the state that fusion rules act on: a reader list per node, built once from the IR and
 * kept in step by replace and revive, plus a target flag and a dead flag per node. A rule inspects
 * nodes through the query and pattern helpers. It then calls replace to turn the pattern's last
 * node into the fused node and mark the rest dead. revive can refill an absorbed slot when the
 * fused form needs a second node. rewriteAll offers each live node to one rule in index order or
 * its reverse, and sweeps dead nodes only when some call reported a change.
 */
#include "engine/compiler/fusion/rewriter.h"

#include <algorithm>

#include "engine/compiler/passes.h"
#include "engine/compiler/reference.h"

namespace tavik::engine {

Rewriter::Rewriter(Program& program)
    : ir_(program.ir), users_(usersOf(program.ir)), isTarget_(program.ir.nodes.size(), 0),
      dead_(program.ir.nodes.size(), 0) {
  // Targets are flagged here so that soleUser and replace never hide a value the program must
  // output.
  for (NodeId t : program.targets) isTarget_[t.value] = 1;
}

NodeId Rewriter::soleUser(NodeId id) const {
  // Yields an invalid id both for no readers and for several. A node reading `id` through two
  // operands has two entries, so it also yields none.
  if (isTarget(id) || users_[id.value].size() != 1) return NodeId{};
  return users_[id.value][0];
}

void Rewriter::replace(NodeId root, OpKind kind, std::vector<NodeId> inputs, Attributes attributes,
                       std::span<const NodeId> absorbed) {
  // Marks root and every absorbed node. A reader counts as inside the pattern only if it is marked
  // here.
  std::vector<char> inside(ir_.nodes.size(), 0);
  inside[root.value] = 1;
  for (NodeId a : absorbed) inside[a.value] = 1;
  for (NodeId a : absorbed) {
    if (a == root) continue;
    // An absorbed node that is a target or already dead is rejected the same way as one with a
    // reader outside the pattern.
    bool readOutside = isTarget(a) || isDead(a);
    for (NodeId u : users_[a.value]) readOutside = readOutside || !inside[u.value];
    if (readOutside) {
      throw EngineError("compile: internal error, fusing into " + describeNode(ir_, root) + " hides " +
                        describeNode(ir_, a) + ", which is read elsewhere");
    }
  }
  for (NodeId in : inputs) {
    // Every new input must lie before root, which keeps index order topological; root reading
    // itself also fails, since `>=` includes equality.
    if (in.value >= root.value || isDead(in)) {
      throw EngineError("compile: internal error, " + describeNode(ir_, root) + " fused over a later or dead node");
    }
  }
  // The values the pattern read lose those readers in one sweep of each list: a value that a
  // whole chain reads (a shared constant) would otherwise be searched once per node of it.
  Node& n = ir_[root];
  // Collects what root and each newly absorbed node read, repeats included. Sorting and
  // deduplicating then lets each affected reader list be swept only once.
  std::vector<NodeId> read = n.inputs;
  for (NodeId a : absorbed) {
    if (a == root || dead_[a.value]) continue;
    dead_[a.value] = 1;
    read.insert(read.end(), ir_[a].inputs.begin(), ir_[a].inputs.end());
  }
  // For example, if root reads %3 and %5 and an absorbed node reads %3, sort and unique leave %3
  // and %5, so users_[3] is swept once.
  std::sort(read.begin(), read.end(), [](NodeId x, NodeId y) { return x.value < y.value; });
  read.erase(std::unique(read.begin(), read.end()), read.end());
  // Drops every reader inside the pattern, root included; the line below adds root back for each
  // of its new inputs.
  for (NodeId in : read) std::erase_if(users_[in.value], [&](NodeId u) { return inside[u.value] != 0; });
  // One entry per operand, as usersOf builds them, so an input listed twice gets two entries.
  for (NodeId in : inputs) users_[in.value].push_back(root);
  // Shape, type and name stay, so root's own readers keep reading the value they read before.
  n.kind = kind;
  n.inputs = std::move(inputs);
  n.attributes = std::move(attributes);
}

void Rewriter::revive(NodeId slot, Node node) {
  // The slot must be dead and have no readers left, so nothing still depends on the node being
  // overwritten.
  if (!isDead(slot) || !users_[slot.value].empty()) {
    throw EngineError("compile: internal error, " + describeNode(ir_, slot) + " revived while in use");
  }
  for (NodeId in : node.inputs) {
    if (in.value >= slot.value || isDead(in)) {
      throw EngineError("compile: internal error, a node revived at %" + std::to_string(slot.value) +
                        " reads a later or dead node");
    }
  }
  // Registers the revived node as a reader of each operand, once per operand, before it takes the
  // slot.
  for (NodeId in : node.inputs) users_[in.value].push_back(slot);
  // Replaces the whole node, including its shape, type and name, then clears the dead flag.
  ir_.nodes[slot.value] = std::move(node);
  dead_[slot.value] = 0;
}

bool Rewriter::isConstantChain(NodeId id) const {
  // Follows the first input of each view operation down to the node beneath the chain.
  const Node* n = &node(id);
  while (isViewOperation(n->kind)) n = &node(n->inputs[0]);
  return n->kind == OpKind::Constant;
}

std::optional<float> Rewriter::scalarConstant(NodeId id) const {
  // Accepts two cases: a chain of views over a constant whose own shape has one element, or a
  // splat constant of any shape.
  if (!isConstantChain(id) || elementCount(node(id).shape) != 1) {
    const Node& n = node(id);
    if (n.kind != OpKind::Constant || !n.as<ConstantAttributes>().splat) return std::nullopt;
  }
  const Node* base = &node(id);
  while (base->kind != OpKind::Constant) base = &node(base->inputs[0]);
  if (!isFloatingPoint(base->type)) return std::nullopt;
  // A copy with an empty shape, so constantValue yields a single element: the stored one of a
  // splat or the only one of a one-element constant.
  Node one = *base;
  one.shape = {};
  // A many-element base seen through views as one element is refused; only a splat or a
  // one-element base gives one known value.
  if (!one.as<ConstantAttributes>().splat && elementCount(base->shape) != 1) return std::nullopt;
  return constantValue(one).floats[0];
}

std::optional<std::pair<NodeId, float>> Rewriter::scaledBy(NodeId id, NodeId user) const {
  const Node& n = node(id);
  if (n.kind != OpKind::Multiplication || soleUser(id) != user) return std::nullopt;
  for (int side = 0; side < 2; ++side) {
    // Tries the constant on the right first, then on the left. The other operand must already have
    // the product's shape, so the multiply does not broadcast it; x[2, 8] * c[] gives (x, c).
    if (std::optional<float> c = scalarConstant(n.inputs[side]); c && node(n.inputs[1 - side]).shape == n.shape)
      return std::make_pair(n.inputs[1 - side], *c);
  }
  return std::nullopt;
}

NodeId Rewriter::siluOf(NodeId y) const {
  // Exactly two readers are needed: the sigmoid and the multiplication.
  if (isTarget(y) || users(y).size() != 2) return NodeId{};
  NodeId sigmoid, product;
  for (NodeId u : users(y)) {
    if (node(u).kind == OpKind::Sigmoid) sigmoid = u;
    if (node(u).kind == OpKind::Multiplication) product = u;
  }
  // The sigmoid's only reader must be the product, so nothing else sees its value.
  if (!sigmoid.valid() || !product.valid() || soleUser(sigmoid) != product) return NodeId{};
  const Node& m = node(product);
  // The product must read y and the sigmoid, one on each side, in either order.
  if (!((m.inputs[0] == y && m.inputs[1] == sigmoid) || (m.inputs[0] == sigmoid && m.inputs[1] == y)))
    return NodeId{};
  return product;
}

bool Rewriter::isChannelVector(NodeId id, int64_t channels) const {
  const Node& n = node(id);
  // With channels 320, [1, 1, 320] and [320] pass, and [2, 320] fails.
  if (n.shape.empty() || n.shape.back() != channels) return false;
  for (size_t a = 0; a + 1 < n.shape.size(); ++a)
    if (n.shape[a] != 1) return false;
  const Node* base = &n;
  while (base->kind == OpKind::Reshape) base = &node(base->inputs[0]);
  // The base must be a dense (non-splat) floating-point constant with exactly `channels` elements.
  return base->kind == OpKind::Constant && !base->as<ConstantAttributes>().splat &&
         elementCount(base->shape) == channels && isFloatingPoint(base->type);
}

void rewriteAll(Program& program, RewriteRule rule, Walk walk) {
  Rewriter rewriter(program);
  // The size is read once; the loop offers only ids below it.
  const uint32_t count = static_cast<uint32_t>(rewriter.size());
  bool changed = false;
  for (uint32_t k = 0; k < count; ++k) {
    const NodeId id{walk == Walk::Forward ? k : count - 1 - k};
    // Nodes killed by an earlier match in this walk are skipped.
    if (!rewriter.isDead(id) && rule(rewriter, id)) changed = true;
  }
  // The sweep runs only when at least one rule call returned true.
  if (changed) removeDeadNodes(program);
}

}  // namespace tavik::engine
