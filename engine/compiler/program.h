#pragma once
// A compiled graph: the IR pruned to its targets plus what the chosen executor needs.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/compiler/fusion.h"
#include "engine/graph.h"
#include "engine/compiler/ir.h"
#include "engine/compiler/plan.h"

namespace tavik::engine {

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
  Fusion fusion;                    // decided by the fusion pass, followed by lowering
  std::unique_ptr<Plan> plan;       // the optimised executor's; none for the reference
  std::shared_ptr<SharedArena> arena;  // the device's, which the plan runs in

  // Inputs already checked against feedTypes.
  std::vector<TensorData> run(std::span<const TensorData> inputs) const;
  std::string dump() const;
};

// Checks feeds and targets against the graph and runs the compiler's passes, but those named in
// `disabledPasses` (or in TAVIK_DISABLE_PASSES=a,b) — for comparing plans with and without one.
std::shared_ptr<Program> compileProgram(const GraphIR& graph, const Device& device, const FeedTypes& feeds,
                                        std::span<const Tensor> targets, const CompileOptions& options,
                                        const std::vector<std::string>& disabledPasses = {});

}  // namespace tavik::engine
