#pragma once
// The final latent to a picture through the autoencoder's decoder; every run builds its own
// graph (reading the decoder's weights again) and drops it.

#include <filesystem>

#include "engine/device.h"
#include "engine/tensor_data.h"
#include "pipeline/stage_graph.h"

namespace tavik::pipeline {

struct Decoder {
  bool sync = false;
  engine::Shape shape;  // the latent, [1, h, w, 4]
  std::filesystem::path model;
  engine::Device* device = nullptr;  // kept; the run makes no data of its own
  engine::CompileOptions options = {};

  // uint8 RGBA [1, 8h, 8w, 4].
  engine::TensorData run(engine::CommandQueue& queue, const engine::TensorData& input) const;
  // latent float16 `shape` -> the picture.
  StageGraph buildGraph() const;
};

}  // namespace tavik::pipeline
