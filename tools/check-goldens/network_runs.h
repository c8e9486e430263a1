#pragma once
// The networks built and compiled the way the pipeline runs them, at any shape: what the golden
// checker and the network benchmarks both run.

#include <filesystem>
#include <span>
#include <vector>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"

namespace tavik::netruns {

using Path = std::filesystem::path;

inline constexpr const char* kTextPrefix = "cond_stage_model.transformer.text_model";
inline constexpr const char* kUNetPrefix = "model.diffusion_model";

// A graph with its placeholders in the order callers hand data, compiled once.
struct CompiledGraph {
  engine::Graph graph;
  std::vector<engine::Tensor> feeds;
  std::vector<engine::Tensor> targets;
  engine::Executable executable;
  double compileSeconds = 0.0;  // building the graph and compiling it

  // Data in `feeds` order; results in `targets` order.
  std::vector<engine::TensorData> run(engine::CommandQueue& queue, std::span<const engine::TensorData> data) const;
};

// tokens int32 [2, 77] -> context float16 [2, 77, 768]
CompiledGraph compileTextEncoder(engine::Device& device, const Path& model, const engine::CompileOptions& options);
// timestep int32 [1] -> float16 [1, 320]
CompiledGraph compileTimestepEmbedding(engine::Device& device, const Path& model, const engine::CompileOptions& options);
// x, etaUncond, etaCond float16 (latent shape); timestep, timestepSize int32 [1]; guidance scale
// float32 [1] -> next latent, preview uint8 [1, 8h, 8w, 4]
CompiledGraph compileSamplerStep(engine::Device& device, const Path& model, const engine::Shape& latent,
                                 const engine::CompileOptions& options);
// latent float16 [1, h, w, 4] -> uint8 [1, 8h, 8w, 4]
CompiledGraph compileDecoder(engine::Device& device, const Path& model, const engine::Shape& latent,
                             const engine::CompileOptions& options);
// picture uint8 [H, W, 4] -> moments float16 [1, H/8, W/8, 8]
CompiledGraph compileEncoder(engine::Device& device, const Path& model, const engine::Shape& image,
                             const engine::CompileOptions& options);
// picture uint8 [H, W, 4], noise float16 [1, H/8, W/8, 4], step index int32 [1], time steps
// int32 [steps] -> moments, sampled latent, latent x 0.18215, that latent noised to the step
CompiledGraph compileImageToImage(engine::Device& device, const Path& model, const engine::Shape& image,
                                  int64_t timeStepCount, const engine::CompileOptions& options);
// float16 [1, H, W, 3] -> uint8 [1, H, W, 4]
CompiledGraph compileRgba8(engine::Device& device, const engine::Shape& picture, const engine::CompileOptions& options);

// The UNet as three executables chained by their lists, as the UNet runner chains them.
class UNetPieces {
 public:
  // latent [1, h, w, 4]; the context [contextBatch, 77, 768]; slow: low-memory form (batch 1,
  // attention one head at a time).
  UNetPieces(engine::Device& device, const Path& model, const engine::Shape& latent, int64_t contextBatch, bool slow,
             const engine::CompileOptions& options);

  struct Result {
    std::vector<engine::TensorData> head;  // 14
    std::vector<engine::TensorData> body;  // 9
    engine::TensorData eta;                // [contextBatch, h, w, 4]
  };
  Result run(engine::CommandQueue& queue, const engine::TensorData& x, const engine::TensorData& temb,
             const engine::TensorData& context) const;

  const CompiledGraph& head() const { return head_; }
  const CompiledGraph& body() const { return body_; }
  const CompiledGraph& tail() const { return tail_; }
  double compileSeconds() const { return head_.compileSeconds + body_.compileSeconds + tail_.compileSeconds; }

 private:
  CompiledGraph head_, body_, tail_;
};

}  // namespace tavik::netruns
