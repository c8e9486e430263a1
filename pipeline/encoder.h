#pragma once
// The starting latent of an image-to-image generation: the picture through the autoencoder's
// encoder, a latent sampled with seeded noise, scaled by 0.18215 and noised forward with that
// same noise to the time step at the start index. Every run builds its own graph.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/device.h"
#include "engine/tensor_data.h"
#include "pipeline/stage_graph.h"

namespace tavik::pipeline {

inline constexpr double kLatentScale = 0.18215;

struct Encoder {
  engine::Device* device = nullptr;
  std::filesystem::path model;
  engine::Shape inShape;   // the picture, uint8 [8h, 8w, 4]
  engine::Shape outShape;  // the noise and the latent, [1, h, w, 4]
  engine::Shape tsShape;   // the time-step list, [number of time steps]
  int64_t seed = 0;
  bool sync = false;
  engine::CompileOptions options = {};

  // The noised latent, float16 `outShape`. A start index outside the time-step list or a picture
  // that is not 8x the latent is std::invalid_argument.
  engine::TensorData run(engine::CommandQueue& queue, const engine::TensorData& image, int64_t stepIndex,
                         const engine::TensorData& timeSteps) const;

  struct Results {
    engine::TensorData noise;    // float16 `outShape`
    engine::TensorData moments;  // [1, h, w, 8]
    engine::TensorData latent;   // sampled from the moments with the noise
    engine::TensorData scaled;   // latent x 0.18215
    engine::TensorData noised;   // scaled, noised to timeSteps[stepIndex]
  };
  // run() with every intermediate; with `noise` given it is used instead of the seeded draw.
  Results runAll(engine::CommandQueue& queue, const engine::TensorData& image, int64_t stepIndex,
                 const engine::TensorData& timeSteps, const std::optional<engine::TensorData>& noise = {}) const;
  // Inputs: picture, start index, time steps, and the noise when `feedNoise`. Targets: moments,
  // latent, scaled, noised, and first the drawn noise when not `feedNoise`.
  StageGraph buildGraph(bool feedNoise) const;
};

}  // namespace tavik::pipeline
