#pragma once
// One generation's time-step schedule and the small graph that turns a time step into the UNet's
// time embedding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"

namespace tavik::pipeline {

class Scheduler {
 public:
  // steps in 1..1000, else std::invalid_argument (0 leaves no step size, above 1000 it is 0).
  Scheduler(bool sync, const std::filesystem::path& model, engine::Device& device, int64_t steps,
            const engine::CompileOptions& options = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int64_t count() const { return count_; }
  // 1000 / count: the distance between neighbouring time steps.
  int64_t timeStepSize() const { return timeStepSize_; }
  // 1, 1 + size, 1 + 2 x size, ... below 1000, ascending; not always `count` of them.
  const std::vector<int64_t>& timeSteps() const { return timeSteps_; }

  // The image-to-image start: trunc(strength x float(count)), at most the last index of
  // timeSteps(). The starting latent is noised to that entry and the loop runs the entries below
  // it. A strength that is NaN or outside [0, 1] is std::invalid_argument.
  int64_t startIndex(float strength) const;
  // Highest first: all time steps, or with a strength the startIndex() lowest ones.
  std::vector<int64_t> timeStepsToRun(std::optional<float> strength) const;
  // All time steps, int32 [number of time steps], ascending.
  engine::TensorData timeStepsData() const;
  // The time embedding of one step, float16 [1, 320].
  engine::TensorData run(engine::CommandQueue& queue, int64_t timeStep);

  engine::Device& device() const { return device_; }
  const engine::Tensor& timeStepIn() const { return timeStepIn_; }
  const engine::Tensor& tembOut() const { return tembOut_; }

 private:
  int64_t count_;
  int64_t timeStepSize_;
  std::vector<int64_t> timeSteps_;
  engine::Device& device_;
  engine::Graph graph_;
  engine::Tensor timeStepIn_;
  engine::Tensor tembOut_;
  engine::CompileOptions options_;
};

}  // namespace tavik::pipeline
