// The compiler: checks what it is asked for, then runs the pass pipeline.
#include <algorithm>
#include <unordered_map>

#include "engine/program.h"
#include "engine/reference.h"

namespace tavik::engine {

namespace {

// Numbers the node by its index in `ir`, so callers pass an id from the user's graph to match what
// the user built.
std::string describeTensor(const GraphIR& ir, NodeId id) {
  const Node& n = ir[id];
  std::string text = "%" + std::to_string(id.value);
  if (!n.name.empty()) text += " \"" + n.name + "\"";
  return text + " (" + dataTypeName(n.type) + " " + shapeString(n.shape) + ")";
}

void checkBelongs(const GraphIR& ir, const Tensor& t, const std::string& what) {
  // A tensor is rejected when it is invalid, came from a graph with another serial, or points past
  // the node list; the last check keeps the `needed` and `fed` vectors from being indexed out of
  // range.
  if (!t.valid() || t.graph() != ir.serial || t.node().value >= ir.nodes.size()) {
    throw EngineError("compile: " + what + " is not a tensor of this graph");
  }
}

// Keeps the nodes the targets depend on, renumbered densely in the same order.
void pruneToTargets(const GraphIR& graph, Program& program, std::span<const Tensor> targets,
                    const std::vector<NodeId>& feedNodes) {
  // Marks the targets, then walks from the last node down, marking the inputs of each marked node;
  // one pass reaches every dependency only because inputs have lower indices than their readers.
  std::vector<char> needed(graph.nodes.size(), 0);
  for (const Tensor& t : targets) needed[t.node().value] = 1;
  for (size_t i = graph.nodes.size(); i-- > 0;) {
    if (needed[i])
      for (NodeId in : graph.nodes[i].inputs) needed[in.value] = 1;
  }
  // For nodes 0..3, where 3 reads 2 and 2 reads 0, target 3 keeps 0, 2 and 3 as new ids 0, 1 and
  // 2, with origin [0, 2, 3]; inputs can be remapped at once because each was renumbered earlier.
  std::vector<NodeId> renumbered(graph.nodes.size());
  program.ir.serial = graph.serial;
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    if (!needed[i]) continue;
    Node node = graph.nodes[i];
    for (NodeId& in : node.inputs) in = renumbered[in.value];
    renumbered[i] = program.ir.add(std::move(node));
    program.origin.push_back(NodeId{static_cast<uint32_t>(i)});
  }
  // A feed that the targets do not need stays as an invalid id, so feed positions still match the
  // caller's inputs.
  for (NodeId f : feedNodes) program.feeds.push_back(needed[f.value] ? renumbered[f.value] : NodeId{});
  for (const Tensor& t : targets) program.targets.push_back(renumbered[t.node().value]);
}

}  // namespace

std::shared_ptr<Program> compileProgram(const GraphIR& graph, const Device& device, const FeedTypes& feeds,
                                        std::span<const Tensor> targets, const CompileOptions& options) {
  auto program = std::make_shared<Program>();
  program->executor = options.executor;
  // Threads and precision are read from the device here; run uses the stored thread count.
  program->threads = device.threadCount();
  program->precision = device.precision();

  std::vector<NodeId> feedNodes;
  std::vector<char> fed(graph.nodes.size(), 0);
  // The order in which feeds are given becomes the order in which run expects its inputs.
  for (const auto& [tensor, type] : feeds) {
    checkBelongs(graph, tensor, "a feed");
    const NodeId id = tensor.node();
    const Node& node = graph[id];
    if (node.kind != OpKind::Placeholder) {
      throw EngineError("compile: feed " + describeTensor(graph, id) + " is not a placeholder");
    }
    if (fed[id.value]) throw EngineError("compile: placeholder " + describeTensor(graph, id) + " is fed twice");
    if (type.shape != node.shape || type.dataType != node.type) {
      throw EngineError("compile: placeholder " + describeTensor(graph, id) + " fed with " +
                        dataTypeName(type.dataType) + " " + shapeString(type.shape));
    }
    fed[id.value] = 1;
    feedNodes.push_back(id);
    program->feedTensors.push_back(tensor);
    program->feedTypes.push_back(type);
  }
  if (targets.empty()) throw EngineError("compile: no target tensors");
  for (const Tensor& t : targets) {
    checkBelongs(graph, t, "a target");
    program->targetTensors.push_back(t);
  }

  pruneToTargets(graph, *program, targets, feedNodes);
  // After pruning, every remaining placeholder must be among the renumbered feeds; the error names
  // it by its original node through `origin`.
  for (uint32_t i = 0; i < program->ir.nodes.size(); ++i) {
    const Node& node = program->ir.nodes[i];
    if (node.kind == OpKind::Placeholder &&
        std::find(program->feeds.begin(), program->feeds.end(), NodeId{i}) == program->feeds.end()) {
      throw EngineError("compile: placeholder " + describeTensor(graph, program->origin[i]) +
                        " is needed by the targets but not fed");
    }
  }
  return program;
}

// `inputs` holds one tensor per feed, in feed order; pruned feeds are skipped, and the rest go
// with the pruned IR to the reference interpreter.
std::vector<TensorData> Program::run(std::span<const TensorData> inputs) const {
  std::vector<NodeId> boundFeeds;
  std::vector<TensorData> boundInputs;
  for (size_t f = 0; f < feeds.size(); ++f) {
    if (!feeds[f].valid()) continue;
    boundFeeds.push_back(feeds[f]);
    boundInputs.push_back(inputs[f]);
  }
  return runReference(ir, boundFeeds, boundInputs, targets, threads);
}

std::string Program::dump() const {
  std::string text;
  // Numbers lines by the pruned IR's ids, not the user's graph's.
  for (uint32_t i = 0; i < ir.nodes.size(); ++i) text += describeNode(ir, NodeId{i}) + "\n";
  return text;
}

}  // namespace tavik::engine
