/*
 * Compile and run helpers shared by the runners. Each helper wraps its engine calls in asStage, so
 * any failure becomes a RunnerError that names the runner and the stage. Each run then checks that
 * every target has a result with data. compileStage makes an Executable for a StageGraph's
 * placeholders, and runExecutable feeds it. runGraph lets the graph run itself, or compiles it on
 * every call for the types of the data actually fed.
 */
#include "pipeline/stage_graph.h"

#include <string>

#include "pipeline/runner_error.h"

namespace tavik::pipeline {
namespace {

using engine::TensorData;

void checkResults(const std::vector<TensorData>& results, size_t targets, const char* runnerName,
                  const char* stageName) {
  // Extra results beyond the targets pass; only too few results fail.
  if (results.size() < targets)
    throw RunnerError(runnerName, stageName,
                      "returned " + std::to_string(results.size()) + " results for " + std::to_string(targets) +
                          " targets");
  // Only the first `targets` results are checked for data.
  for (size_t i = 0; i < targets; ++i)
    if (!results[i].valid()) throw RunnerError(runnerName, stageName, "result " + std::to_string(i) + " has no data");
}

}  // namespace

engine::FeedTypes ownFeedTypes(std::span<const engine::Tensor> placeholders) {
  engine::FeedTypes types;
  // Each type comes from the placeholder's own declared shape and element type, not from any data.
  for (const engine::Tensor& p : placeholders) types.push_back({p, engine::ShapedType{p.shape(), p.dataType()}});
  return types;
}

engine::Executable compileStage(StageGraph& stage, engine::Device& device, const engine::CompileOptions& options,
                                const char* runnerName, const char* stageName) {
  engine::Executable executable = asStage(runnerName, stageName, [&] {
    return stage.graph.compile(device, ownFeedTypes(stage.inputs), stage.targets, options);
  });
  // Compiling can return without throwing and still give no executable; that case is an error too.
  if (!executable.valid()) throw RunnerError(runnerName, stageName, "did not compile");
  return executable;
}

std::vector<TensorData> runExecutable(const engine::Executable& executable, engine::CommandQueue& queue,
                                      std::span<const TensorData> inputs, const char* runnerName,
                                      const char* stageName) {
  if (!executable.valid()) throw RunnerError(runnerName, stageName, "has no executable");
  std::vector<TensorData> results = asStage(runnerName, stageName, [&] { return executable.run(queue, inputs); });
  // The expected count is the executable's own number of targets.
  checkResults(results, executable.targetTensors().size(), runnerName, stageName);
  return results;
}

std::vector<TensorData> runGraph(engine::Graph& graph, engine::CommandQueue& queue, const engine::Feeds& feeds,
                                 std::span<const engine::Tensor> targets, const engine::CompileOptions& options,
                                 const char* runnerName, const char* stageName) {
  std::vector<TensorData> results = asStage(runnerName, stageName, [&] {
    // The default executor hands the work to the graph itself, which caches its compilations.
    if (options.executor == engine::Executor::Optimised) return graph.run(queue, feeds, targets);
    engine::FeedTypes types;
    // These types come from the data fed in, so the executable matches the actual inputs rather
    // than the placeholder declarations.
    for (const auto& [tensor, data] : feeds) types.push_back({tensor, engine::ShapedType{data.shape(), data.dataType()}});
    const engine::Executable executable = graph.compile(queue.device(), types, targets, options);
    std::vector<TensorData> inputs;
    // The feeds are put into the executable's feed order; a feed that matches no wanted tensor is
    // left out.
    for (const engine::Tensor& wanted : executable.feedTensors())
      for (const auto& [tensor, data] : feeds)
        if (tensor == wanted) inputs.push_back(data);
    return executable.run(queue, inputs);
  });
  // Checked against the targets the caller asked for.
  checkResults(results, targets.size(), runnerName, stageName);
  return results;
}

}  // namespace tavik::pipeline
