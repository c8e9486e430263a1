#pragma once
// A compiled graph: the IR pruned to its targets plus what the chosen executor needs.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/graph.h"
#include "engine/compiler/bfloat16_handoff.h"
#include "engine/compiler/ir.h"
#include "engine/compiler/plan.h"

namespace tavik::engine {

class ReferenceConstants;

class Program {
 public:
  GraphIR ir;                       // only what the targets need, renumbered
  std::vector<NodeId> origin;       // per node of ir, its id in the graph it came from
  std::vector<NodeId> feeds;        // per feed (feedTensors order); invalid when no target needs it
  std::vector<NodeId> targets;      // per target, in ir
  std::vector<Tensor> feedTensors;  // the caller's handles
  std::vector<Tensor> targetTensors;
  std::vector<ShapedType> feedTypes;
  Executor executor = Executor::Optimised;
  int threads = 1;
  ComputePrecision precision = ComputePrecision::Float32;
  std::vector<HandOff> handOffs;    // per node of ir, for lowering; empty means none
  std::unique_ptr<Plan> plan;       // the optimised executor's; none for the reference
  std::shared_ptr<SharedArena> arena;  // the device's, which the plan runs in
  std::shared_ptr<ReferenceConstants> referenceConstants;  // the reference's, decoded once

  // Inputs already checked against feedTypes.
  std::vector<TensorData> run(std::span<const TensorData> inputs) const;
  std::string dump() const;
};

// How a compile runs its passes, for comparing plans with and without one. Passes are also
// switched off by TAVIK_DISABLE_PASSES=a,b, and TAVIK_DUMP_AFTER=a,b (or "all") prints the IR
// after them on stderr; a name that is no pass, or one that cannot be switched off, is an error.
struct PassSwitches {
  std::vector<std::string> disabled;
  // Called after each pass that ran, with its name.
  std::function<void(const std::string& pass, const Program& program)> afterPass;
  // The compile ends before this pass (say "lower": the IR as the rewrites left it, no kernels
  // prepared), for checks that need no plan; empty runs every pass.
  std::string stopBefore = {};
};

// The passes in pipeline order, and whether each can be switched off.
struct PassName {
  const char* name;
  bool optional;
};
std::span<const PassName> compilerPasses();

// Checks feeds and targets against the graph and runs the compiler's passes.
std::shared_ptr<Program> compileProgram(const GraphIR& graph, const Device& device, const FeedTypes& feeds,
                                        std::span<const Tensor> targets, const CompileOptions& options,
                                        const PassSwitches& switches = {});

}  // namespace tavik::engine
