#pragma once
// The runners' common ground: a stage's graph with its inputs and targets, compiling it for its
// placeholders' own shapes, and runs that hand back one result with data per target or throw a
// RunnerError naming the runner and the stage.

#include <span>
#include <vector>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"

namespace tavik::pipeline {

// A stage before compiling: the placeholders in the order its builder took them, and the
// builder's results in its order.
struct StageGraph {
  engine::Graph graph;
  std::vector<engine::Tensor> inputs;
  std::vector<engine::Tensor> targets;
};

// Each placeholder described by its own shape and element type.
engine::FeedTypes ownFeedTypes(std::span<const engine::Tensor> placeholders);

// Compiled for the inputs' own types with the stage's targets; the graph may go afterwards.
engine::Executable compileStage(StageGraph& stage, engine::Device& device, const engine::CompileOptions& options,
                                const char* runnerName, const char* stageName);

// Inputs in the executable's feed order; results in target order, all of them with data.
std::vector<engine::TensorData> runExecutable(const engine::Executable& executable, engine::CommandQueue& queue,
                                              std::span<const engine::TensorData> inputs, const char* runnerName,
                                              const char* stageName);

// Runs the graph itself (the engine compiles once per feed signature and keeps that); options
// other than the default executor are compiled for on every call.
std::vector<engine::TensorData> runGraph(engine::Graph& graph, engine::CommandQueue& queue, const engine::Feeds& feeds,
                                         std::span<const engine::Tensor> targets,
                                         const engine::CompileOptions& options, const char* runnerName,
                                         const char* stageName);

}  // namespace tavik::pipeline
