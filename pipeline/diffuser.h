#pragma once
// One guided DDIM step with its cheap preview: the step graph is built once and run per step;
// the preview is a 1x1 convolution of the next latent to RGB, enlarged 8x, as bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"

namespace tavik::pipeline {

// The guidance cast's operation name.
inline constexpr const char* kGuidanceCastName = "this string must not be the empty string";

struct Diffuser {
  // shape: the latent, [1, h, w, 4]; the preview is [1, 8h, 8w, 4].
  Diffuser(bool sync, const std::filesystem::path& model, engine::Device& device, const engine::Shape& shape,
           const engine::CompileOptions& options = {});

  // (next latent, preview). timestep in 0..999 and timestepSize >= 0, else std::invalid_argument;
  // guidanceScale is float32 [1] and acts as its float16 value.
  std::pair<engine::TensorData, std::optional<engine::TensorData>> run(
      engine::CommandQueue& queue, const engine::TensorData& x, int64_t timestep, int64_t timestepSize,
      const engine::TensorData& etaUncond, const engine::TensorData& etaCond, const engine::TensorData& guidanceScale);

  engine::Device* device;
  engine::Graph graph;
  engine::Tensor xIn, etaUncondIn, etaCondIn;  // float16, the latent's shape
  engine::Tensor timestepIn, timestepSizeIn;   // int32 [1]
  engine::Tensor guidanceScaleIn;              // float32 [1], cast to float16 in the graph
  engine::Tensor out;                          // the next latent
  engine::Tensor auxOut;                       // uint8 RGBA preview
  engine::CompileOptions options;
};

}  // namespace tavik::pipeline
