/*
 * Marks the nodes the targets reach by a depth-first walk over their inputs, then sums the work of
 * the marked matrix products and convolutions. Nodes the targets do not reach add nothing.
 */
#include "tools/bench-networks/flop_count.h"

#include <vector>

#include "engine/compiler/ir.h"

namespace tavik::bench {

double graphFlops(const engine::Graph& graph, std::span<const engine::Tensor> targets) {
  const engine::GraphIR& ir = graph.ir();
  // Only what the targets depend on runs.
  std::vector<bool> needed(ir.nodes.size(), false);
  std::vector<engine::NodeId> stack;
  for (const engine::Tensor& t : targets) stack.push_back(t.node());
  while (!stack.empty()) {
    const engine::NodeId id = stack.back();
    stack.pop_back();
    // Each node is marked once, so an input shared by several nodes is counted only once.
    if (needed[id.value]) continue;
    needed[id.value] = true;
    for (engine::NodeId input : ir[id].inputs) stack.push_back(input);
  }
  double flops = 0.0;
  for (size_t i = 0; i < ir.nodes.size(); ++i) {
    if (!needed[i]) continue;
    const engine::Node& node = ir.nodes[i];
    const double outputs = double(engine::elementCount(node.shape));
    if (node.kind == engine::OpKind::MatrixMultiplication) {
      const engine::Shape& a = ir[node.inputs[0]].shape;
      // Each output element takes one multiply-add per element of the first input's last
      // dimension. For example, [64,320] times [320,640] gives 2 × 40960 × 320 operations.
      flops += 2.0 * outputs * double(a.back());
    } else if (node.kind == engine::OpKind::Convolution2D) {
      const engine::Shape& w = ir[node.inputs[1]].shape;  // [out, in / groups, kh, kw]
      // Each output element takes (in / groups) × kh × kw multiply-adds. A [320,4,3,3] weight
      // gives 36 of them, which is 72 operations.
      flops += 2.0 * outputs * double(w[1] * w[2] * w[3]);
    }
  }
  return flops;
}

}  // namespace tavik::bench
