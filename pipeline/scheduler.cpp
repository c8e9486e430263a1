/*
 * Builds one generation's time-step schedule from a step count, and the time-embedding graph that
 * the loop runs once per step. The constructor builds the graph once and fixes its single int32
 * placeholder. The schedule is spaced by 1000 / count and stored ascending. The denoising loop
 * reads it highest first, and for image-to-image it is cut at the start index.
 */
#include "pipeline/scheduler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "graphs/diffusion_math.h"
#include "pipeline/runner_error.h"
#include "pipeline/stage_graph.h"

namespace tavik::pipeline {
namespace {

// Runs in the initialiser list ahead of 1000 / count_, so a bad count throws before any division
// by zero.
int64_t checkedCount(int64_t steps) {
  if (steps < 1 || steps > 1000)
    throw std::invalid_argument("step count " + std::to_string(steps) + " is outside 1..1000");
  return steps;
}

}  // namespace

Scheduler::Scheduler(bool /*sync*/, const std::filesystem::path& model, engine::Device& device, int64_t steps,
                     const engine::CompileOptions& options)
    : count_(checkedCount(steps)), timeStepSize_(1000 / count_), device_(device), options_(options) {
  // For example, 10 steps give size 100 and the steps 1, 101, ..., 901. 7 steps give size 142 and
  // eight entries, 1 up to 995, so the length can exceed count.
  for (int64_t t = 1; t < 1000; t += timeStepSize_) timeSteps_.push_back(t);
  // If building the graph fails, the error becomes a RunnerError that names the Scheduler and this
  // stage.
  asStage("Scheduler", "time embedding", [&] {
    timeStepIn_ = graph_.placeholder({1}, engine::DataType::Int32);
    tembOut_ = graphs::timestepEmbedding(graph_, model, timeStepIn_);
  });
}

int64_t Scheduler::startIndex(float strength) const {
  // The range test is negated, so NaN fails both comparisons and is rejected as well.
  if (!(strength >= 0.0f && strength <= 1.0f))
    throw std::invalid_argument("strength " + std::to_string(strength) + " is outside [0, 1]");
  const auto n = static_cast<int64_t>(std::trunc(strength * static_cast<float>(count_)));
  // The latent is noised to entry n, so n must name an entry: strength 1 may reach one past the
  // last (10 steps give 10 time steps).
  return std::min(n, static_cast<int64_t>(timeSteps_.size()) - 1);
}

std::vector<int64_t> Scheduler::timeStepsToRun(std::optional<float> strength) const {
  const size_t n = strength ? static_cast<size_t>(startIndex(*strength)) : timeSteps_.size();
  // These are reverse iterators: rend() - n to rend() is the n lowest entries, highest first. For
  // example, 10 steps and strength 0.5 give n = 5, so the steps run are 401, 301, 201, 101, 1.
  return {timeSteps_.rend() - static_cast<ptrdiff_t>(n), timeSteps_.rend()};
}

engine::TensorData Scheduler::timeStepsData() const {
  // Narrowed to int32 for the tensor; every entry is below 1000, so each value fits.
  std::vector<int32_t> values(timeSteps_.begin(), timeSteps_.end());
  return engine::TensorData(device_, std::as_bytes(std::span(values)), {static_cast<int64_t>(values.size())},
                            engine::DataType::Int32);
}

engine::TensorData Scheduler::run(engine::CommandQueue& queue, int64_t timeStep) {
  // Only the single time-step placeholder is fed; runGraph either runs the graph directly or
  // compiles it, as the options decide.
  const engine::Feeds feeds = {{timeStepIn_, graphs::makeInt32TensorData(device_, timeStep)}};
  return runGraph(graph_, queue, feeds, {&tembOut_, 1}, options_, "Scheduler", "time embedding").front();
}

}  // namespace tavik::pipeline
