// Chains and trees of element-wise nodes of one shape become one loop, rooted at the node that
// is stored. Walking backwards, a node joins the loop of its readers when all of them are in it.
#include <queue>

#include "engine/compiler/fusion/rules.h"

namespace tavik::engine {

bool rewriteElementwiseLoop(Rewriter& r, NodeId root) {
  if (!isElementwise(r.node(root).kind)) return false;
  const Shape& shape = r.node(root).shape;
  auto joinable = [&](NodeId id) {
    const Node& n = r.node(id);
    return isElementwise(n.kind) && !r.isTarget(id) && n.shape == shape && !r.users(id).empty();
  };
  // The loop grows only through an input that the root alone reads.
  bool grows = false;
  for (NodeId in : r.node(root).inputs) {
    bool onlyRoot = joinable(in);
    for (NodeId u : r.users(in)) onlyRoot = onlyRoot && u == root;
    grows = grows || onlyRoot;
  }
  if (!grows) return false;
  std::vector<char> member(r.size(), 0), decided(r.size(), 0);
  member[root.value] = 1;
  // Candidates highest first: every reader of a candidate is decided before it is.
  std::priority_queue<uint32_t> candidates;
  for (NodeId in : r.node(root).inputs) candidates.push(in.value);
  int members = 1;
  while (!candidates.empty()) {
    const NodeId id{candidates.top()};
    candidates.pop();
    if (decided[id.value]) continue;
    decided[id.value] = 1;
    if (!joinable(id)) continue;
    bool joins = true;
    for (NodeId u : r.users(id)) joins = joins && member[u.value];
    if (!joins) continue;
    member[id.value] = 1;
    ++members;
    for (NodeId in : r.node(id).inputs) candidates.push(in.value);
  }
  if (members == 1) return false;

  // The members' instructions, inputs first; values from outside are the loop's inputs.
  std::vector<NodeId> leaves, absorbed;
  std::vector<int> registerOf(r.size(), -1);
  std::vector<NodeId> order;
  std::vector<char> seen(r.size(), 0);
  // Depth first with a stack of its own: a loop may hold as many nodes as the graph.
  struct Visit {
    NodeId id;
    size_t next;  // the next input to enter
  };
  std::vector<Visit> path;
  const auto enter = [&](NodeId id) {
    if (seen[id.value]) return;
    seen[id.value] = 1;
    if (member[id.value])
      path.push_back({id, 0});
    else
      leaves.push_back(id);
  };
  enter(root);
  while (!path.empty()) {
    const NodeId id = path.back().id;
    const std::vector<NodeId>& inputs = r.node(id).inputs;
    if (path.back().next < inputs.size()) {
      enter(inputs[path.back().next++]);
      continue;
    }
    order.push_back(id);
    path.pop_back();
  }
  ElementwiseAttributes loop;
  for (NodeId leaf : leaves) {
    registerOf[leaf.value] = static_cast<int>(loop.program.inputTypes.size());
    loop.program.inputTypes.push_back(r.node(leaf).type);
  }
  for (NodeId id : order) {
    std::vector<int> operands;
    for (NodeId in : r.node(id).inputs) operands.push_back(registerOf[in.value]);
    appendInstructions(loop.program, r.node(id), operands);
    registerOf[id.value] = loop.program.result();
    if (id != root) absorbed.push_back(id);
  }
  r.replace(root, OpKind::ElementwiseLoop, std::move(leaves), std::move(loop), absorbed);
  return true;
}

}  // namespace tavik::engine
