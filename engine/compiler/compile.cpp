// The compiler: checks what it is asked for, prunes the graph to the targets, then runs the
// passes below in order. Each optional one can be switched off by name to compare a plan with
// and without it, and the IR can be printed after any of them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/kernels/parallel.h"
#include "engine/compiler/fusion/rules.h"
#include "engine/compiler/lower.h"
#include "engine/compiler/memory_plan.h"
#include "engine/compiler/passes.h"
#include "engine/compiler/plan.h"
#include "engine/compiler/program.h"
#include "engine/compiler/reference.h"

namespace tavik::engine {

namespace {

void lower(Program& program) {
  program.plan = std::make_unique<Plan>();
  program.plan->threads = program.threads;
  // Kernels size some of their work when they are prepared, for the device's threads.
  const kernels::ThreadCountScope team(program.threads);
  lowerToPlan(program, *program.plan);
}

void handOffBFloat16(Program& program) {
  program.handOffs = planBFloat16HandOffs(program.ir, program.targets, program.precision);
}

// Arena slots by liveness: a buffer lives from the first step that writes it to the last that
// reads it; feeds from the start and targets to the end.
void planArena(Program& program) {
  Plan& plan = *program.plan;
  const int end = static_cast<int>(plan.steps.size());
  std::vector<Lifetime> lifetimes(plan.buffers.size(), Lifetime{0, end, -1});
  auto touch = [&](int buffer, int step) {
    lifetimes[buffer].first = std::min(lifetimes[buffer].first, step);
    lifetimes[buffer].last = std::max(lifetimes[buffer].last, step);
  };
  for (const View& v : plan.feedViews)
    if (v.buffer >= 0) touch(v.buffer, 0);
  for (int s = 0; s < end; ++s) {
    for (int b : plan.steps[s]->reads) touch(b, s);
    for (int b : plan.steps[s]->writes) touch(b, s);
  }
  for (const View& v : plan.targetViews) touch(v.buffer, end);
  std::vector<int> arenaBuffers;
  std::vector<Lifetime> arenaLifetimes;
  for (size_t b = 0; b < plan.buffers.size(); ++b) {
    if (plan.buffers[b].kind != BufferKind::Arena) continue;
    lifetimes[b].bytes = plan.buffers[b].bytes();
    if (lifetimes[b].last < lifetimes[b].first) lifetimes[b].last = lifetimes[b].first;
    arenaBuffers.push_back(static_cast<int>(b));
    arenaLifetimes.push_back(lifetimes[b]);
  }
  const MemoryPlan memory = planMemory(arenaLifetimes);
  plan.arenaSlots.clear();
  for (size_t i = 0; i < arenaBuffers.size(); ++i) {
    plan.buffers[arenaBuffers[i]].arenaOffset = memory.offsets[i];
    plan.arenaSlots.push_back({arenaBuffers[i], arenaLifetimes[i]});
  }
  plan.arenaBytes = memory.arenaBytes;
  plan.useArena(program.arena);
}

// The plan owns all it reads (kernels pack their constants, constant buffers are copies), so the
// graph's nodes and the weight bytes they hold are let go: an executable keeps no second
// reference to the weight files.
void releaseGraph(Program& program) {
  // The graph may live on, but the plan never reads its weight files again: their pages need
  // not stay resident (they are read from the file again if the graph is compiled once more).
  for (const Node& node : program.ir.nodes)
    if (node.kind == OpKind::Constant) node.as<ConstantAttributes>().bytes->releaseResidentPages();
  program.ir.nodes.clear();
  program.ir.nodes.shrink_to_fit();
  program.origin.clear();
}

// A fusion rule over the whole IR as one pass.
template <RewriteRule rule, Walk walk = Walk::Forward>
void rewrite(Program& program) {
  rewriteAll(program, rule, walk);
}

struct Pass {
  const char* name;
  void (*run)(Program&);
  bool optional;  // may be switched off by name
};

// The pipeline, in order. Only the optimised executor runs it: the reference interprets the
// pruned IR as built.
constexpr Pass kPasses[] = {
    {"fold-constants", foldConstants, true},
    {"remove-dead-nodes", removeDeadNodes, true},
    {"fuse-attention", rewrite<rewriteAttention>, true},
    {"fuse-attention-heads", rewrite<rewriteAttentionHeads>, true},
    {"fuse-product-epilogue", rewrite<rewriteProductEpilogue>, true},
    // Needs fuse-product-epilogue before it: it splits a product whose bias that pass folded in
    // (alone it finds the bias an addition in the way and leaves the graph alone).
    {"fuse-gated-gelu", rewrite<rewriteGatedGelu>, true},
    {"fuse-normalization", rewrite<rewriteNormalization>, true},
    {"fuse-elementwise", rewrite<rewriteElementwiseLoop, Walk::Backward>, true},
    {"hand-off-bfloat16", handOffBFloat16, true},
    {"lower", lower, false},
    {"plan-memory", planArena, false},
    {"release-graph", releaseGraph, false},
};

constexpr auto kPassNames = [] {
  std::array<PassName, std::size(kPasses)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = {kPasses[i].name, kPasses[i].optional};
  return names;
}();

std::vector<std::string> namesIn(const char* list) {
  std::vector<std::string> names;
  if (!list) return names;
  std::stringstream text(list);
  for (std::string item; std::getline(text, item, ',');)
    if (!item.empty()) names.push_back(item);
  return names;
}

const Pass* findPass(const std::string& name) {
  for (const Pass& pass : kPasses)
    if (name == pass.name) return &pass;
  return nullptr;
}

std::string passList() {
  std::string text;
  for (const Pass& pass : kPasses) text += std::string(text.empty() ? "" : ", ") + pass.name;
  return text;
}

// Each name must be a pass; `what` says where the name came from.
void checkNames(const std::vector<std::string>& names, const std::string& what, bool switchingOff) {
  for (const std::string& name : names) {
    const Pass* pass = findPass(name);
    if (!pass && !(name == "all" && !switchingOff)) {
      throw EngineError("compile: " + what + " names \"" + name + "\", which is no pass; the passes are " + passList());
    }
    if (pass && switchingOff && !pass->optional) {
      throw EngineError("compile: " + what + " names \"" + name + "\", which cannot be switched off");
    }
  }
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string describeTensor(const GraphIR& ir, NodeId id) {
  const Node& n = ir[id];
  std::string text = "%" + std::to_string(id.value);
  if (!n.name.empty()) text += " \"" + n.name + "\"";
  return text + " (" + dataTypeName(n.type) + " " + shapeString(n.shape) + ")";
}

void checkBelongs(const GraphIR& ir, const Tensor& t, const std::string& what) {
  if (!t.valid() || t.graph() != ir.serial || t.node().value >= ir.nodes.size()) {
    throw EngineError("compile: " + what + " is not a tensor of this graph");
  }
}

// Keeps the nodes `roots` depend on, renumbered densely in the same order; `origin` and the
// program's feeds and targets follow.
void keepReachable(Program& program, const GraphIR& from, const std::vector<NodeId>& fromOrigin,
                   const std::vector<NodeId>& feeds, const std::vector<NodeId>& targets) {
  std::vector<char> needed(from.nodes.size(), 0);
  for (NodeId t : targets) needed[t.value] = 1;
  for (size_t i = from.nodes.size(); i-- > 0;) {
    if (needed[i])
      for (NodeId in : from.nodes[i].inputs) needed[in.value] = 1;
  }
  GraphIR kept;
  kept.serial = from.serial;
  std::vector<NodeId> origin, renumbered(from.nodes.size());
  for (size_t i = 0; i < from.nodes.size(); ++i) {
    if (!needed[i]) continue;
    Node node = from.nodes[i];
    for (NodeId& in : node.inputs) in = renumbered[in.value];
    renumbered[i] = kept.add(std::move(node));
    origin.push_back(fromOrigin.empty() ? NodeId{static_cast<uint32_t>(i)} : fromOrigin[i]);
  }
  program.feeds.clear();
  for (NodeId f : feeds) program.feeds.push_back(f.valid() && needed[f.value] ? renumbered[f.value] : NodeId{});
  program.targets.clear();
  for (NodeId t : targets) program.targets.push_back(renumbered[t.value]);
  program.ir = std::move(kept);
  program.origin = std::move(origin);
}

}  // namespace

std::span<const PassName> compilerPasses() { return kPassNames; }

void removeDeadNodes(Program& program) {
  const GraphIR before = program.ir;
  const std::vector<NodeId> origin = program.origin, feeds = program.feeds, targets = program.targets;
  keepReachable(program, before, origin, feeds, targets);
}

namespace {

// The operands a fused node's attributes promise, and the element counts that must agree.
bool fusedNodeWhole(const GraphIR& ir, const Node& n) {
  auto elements = [&](size_t input) { return elementCount(ir[n.inputs[input]].shape); };
  auto epilogueWhole = [&](const EpilogueAttributes& e) {
    if (n.inputs.size() != productInputCount(e)) return false;
    const EpilogueInputs parts = epilogueInputs(n.inputs, e);
    auto count = [&](NodeId id) { return elementCount(ir[id].shape); };
    return elementCount(e.productShape) == elementCount(n.shape) &&
           (!e.bias || ir[parts.bias].shape.back() == e.productShape.back()) &&
           (!e.channelAddend || count(parts.channelAddend) == e.productShape.back()) &&
           (!e.multiplier || count(parts.multiplier) == elementCount(n.shape)) &&
           (!e.residual || count(parts.residual) == elementCount(n.shape)) &&
           (e.activationScale > 0 || e.activation == FusedActivation::None);
  };
  switch (n.kind) {
    case OpKind::ElementwiseLoop: {
      const ElementwiseProgram& p = n.as<ElementwiseAttributes>().program;
      if (p.code.empty() || p.inputTypes.size() != n.inputs.size()) return false;
      for (size_t i = 0; i < n.inputs.size(); ++i)
        if (p.inputTypes[i] != ir[n.inputs[i]].type) return false;
      return p.code.back().type == n.type;
    }
    case OpKind::FusedMatrixMultiplication:
      return epilogueWhole(n.as<EpilogueAttributes>());
    case OpKind::FusedConvolution2D:
      return epilogueWhole(n.as<FusedConvolutionAttributes>().epilogue);
    case OpKind::FusedNormalization:
      return n.inputs.size() == 3 && elements(0) == elementCount(n.shape);
    case OpKind::Attention: {
      const auto& a = n.as<AttentionAttributes>();
      if (n.inputs.size() != (a.mask ? 4u : 3u)) return false;
      for (size_t i = 0; i < 3; ++i)
        if (ir[n.inputs[i]].shape.size() != n.shape.size()) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

void verifyProgram(const Program& program) {
  const GraphIR& ir = program.ir;
  if (program.plan && ir.nodes.empty()) return;  // released once the plan stands
  for (uint32_t i = 0; i < ir.nodes.size(); ++i) {
    for (NodeId in : ir.nodes[i].inputs) {
      if (in.value >= i) throw EngineError("compile: internal error, " + describeNode(ir, NodeId{i}) + " reads a later node");
    }
    for (int64_t d : ir.nodes[i].shape) {
      if (d < 1) throw EngineError("compile: internal error, " + describeNode(ir, NodeId{i}) + " has a bad shape");
    }
    if (!fusedNodeWhole(ir, ir.nodes[i]))
      throw EngineError("compile: internal error, " + describeNode(ir, NodeId{i}) + " lacks what it fuses");
  }
  for (NodeId t : program.targets) {
    if (!t.valid() || t.value >= ir.nodes.size()) throw EngineError("compile: internal error, target lost");
  }
}

namespace {

// The feeds, each a placeholder of this graph fed once with its own shape and type, in the
// program's feed order; their nodes in `fed`.
std::vector<NodeId> takeFeeds(Program& program, const GraphIR& graph, const FeedTypes& feeds, std::vector<char>& fed) {
  std::vector<NodeId> feedNodes;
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
    program.feedTensors.push_back(tensor);
    program.feedTypes.push_back(type);
  }
  return feedNodes;
}

std::vector<NodeId> takeTargets(Program& program, const GraphIR& graph, std::span<const Tensor> targets) {
  if (targets.empty()) throw EngineError("compile: no target tensors");
  std::vector<NodeId> targetNodes;
  for (const Tensor& t : targets) {
    checkBelongs(graph, t, "a target");
    program.targetTensors.push_back(t);
    targetNodes.push_back(t.node());
  }
  return targetNodes;
}

// What to leave out and what to print, from the caller and the environment; a name that is no
// pass is an error.
struct PassChoices {
  std::vector<std::string> disabled, dumpAfter;
};

PassChoices passChoices(const PassSwitches& switches) {
  PassChoices choices{switches.disabled, namesIn(std::getenv("TAVIK_DUMP_AFTER"))};
  checkNames(choices.disabled, "the list of passes to switch off", true);
  const std::vector<std::string> fromEnvironment = namesIn(std::getenv("TAVIK_DISABLE_PASSES"));
  checkNames(fromEnvironment, "TAVIK_DISABLE_PASSES", true);
  choices.disabled.insert(choices.disabled.end(), fromEnvironment.begin(), fromEnvironment.end());
  checkNames(choices.dumpAfter, "TAVIK_DUMP_AFTER", false);
  if (!switches.stopBefore.empty()) checkNames({switches.stopBefore}, "the pass to stop before", false);
  return choices;
}

void runPasses(Program& program, const PassChoices& choices, const PassSwitches& switches) {
  for (const Pass& pass : kPasses) {
    if (pass.name == switches.stopBefore) break;
    if (pass.optional && listed(choices.disabled, pass.name)) continue;
    pass.run(program);
#ifdef TAVIK_VERIFY_PASSES
    verifyProgram(program);
    if (program.plan) verifyPlan(*program.plan);
#endif
    if (listed(choices.dumpAfter, pass.name) || listed(choices.dumpAfter, "all"))
      std::fprintf(stderr, "after %s:\n%s", pass.name, program.dump().c_str());
    if (switches.afterPass) switches.afterPass(pass.name, program);
  }
}

}  // namespace

std::shared_ptr<Program> compileProgram(const GraphIR& graph, const Device& device, const FeedTypes& feeds,
                                        std::span<const Tensor> targets, const CompileOptions& options,
                                        const PassSwitches& switches) {
  auto program = std::make_shared<Program>();
  program->executor = options.executor;
  if (program->executor == Executor::Reference) program->referenceConstants = std::make_shared<ReferenceConstants>();
  program->threads = device.threadCount();
  program->arena = device.sharedArena();
  program->precision = device.precision();

  std::vector<char> fed(graph.nodes.size(), 0);
  const std::vector<NodeId> feedNodes = takeFeeds(*program, graph, feeds, fed);
  const std::vector<NodeId> targetNodes = takeTargets(*program, graph, targets);
  keepReachable(*program, graph, {}, feedNodes, targetNodes);
  for (uint32_t i = 0; i < program->ir.nodes.size(); ++i) {
    if (program->ir.nodes[i].kind == OpKind::Placeholder && !fed[program->origin[i].value]) {
      throw EngineError("compile: placeholder " + describeTensor(graph, program->origin[i]) +
                        " is needed by the targets but not fed");
    }
  }

  const PassChoices choices = passChoices(switches);
  if (program->executor == Executor::Optimised) runPasses(*program, choices, switches);
  const char* dump = std::getenv("TAVIK_DUMP_PLAN");
  if (dump && std::string(dump) == "1") std::fprintf(stderr, "%s", program->dump().c_str());
  return program;
}

std::vector<TensorData> Program::run(std::span<const TensorData> inputs) const {
  if (plan) return plan->run(inputs);
  std::vector<NodeId> boundFeeds;
  std::vector<TensorData> boundInputs;
  for (size_t f = 0; f < feeds.size(); ++f) {
    if (!feeds[f].valid()) continue;
    boundFeeds.push_back(feeds[f]);
    boundInputs.push_back(inputs[f]);
  }
  return runReference(ir, boundFeeds, boundInputs, targets, threads, referenceConstants.get());
}

std::string Program::dump() const {
  if (plan) return plan->dump();
  std::string text;
  for (uint32_t i = 0; i < ir.nodes.size(); ++i) text += describeNode(ir, NodeId{i}) + "\n";
  return text;
}

}  // namespace tavik::engine
