#pragma once
// The denoising network as three executables (head, body, tail) compiled at construction and
// chained per step: each stage's results go straight into the next one, with the context last.

#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"
#include "pipeline/stage_graph.h"

namespace tavik::pipeline {

using Path = std::filesystem::path;

inline constexpr const char* kUNetPrefix = "model.diffusion_model";

// Placeholder to its position in a stage's input list.
using InputIndices = std::unordered_map<engine::Tensor, int64_t>;

// One float16 placeholder without a name per shape, in the list's order.
std::vector<engine::Tensor> placeholders(const std::vector<engine::Shape>& shapes, engine::Graph& graph);

class UNet {
 public:
  // shape: the latent, [1, h, w, 4]. slow: the low-memory form (context batch 1, attention one
  // head at a time), run once per context; otherwise the context has batch 2.
  UNet(engine::Device& device, const Path& model, engine::Shape shape, bool slow, bool sync,
       const engine::CompileOptions& options = {});
  UNet(const UNet&) = delete;
  UNet& operator=(const UNet&) = delete;

  // The predicted noise, [context batch, h, w, 4].
  engine::TensorData run(engine::CommandQueue& queue, const engine::TensorData& x, const engine::TensorData& context,
                         const engine::TensorData& temb) const;
  // run(), keeping every stage's results.
  struct StageResults {
    std::vector<engine::TensorData> head;  // shp0's order
    std::vector<engine::TensorData> body;  // shp1's order
    engine::TensorData eta;
  };
  StageResults runStages(engine::CommandQueue& queue, const engine::TensorData& x, const engine::TensorData& context,
                         const engine::TensorData& temb) const;
  // Both contexts as one batch of two: (unconditional prediction, conditional prediction), each
  // of the latent's shape. Not for an object built with `slow`.
  std::pair<engine::TensorData, engine::TensorData> runGuided(engine::CommandQueue& queue, const engine::TensorData& x,
                                                              const engine::TensorData& uncond,
                                                              const engine::TensorData& cond,
                                                              const engine::TensorData& temb) const;

  // [x, context, temb] in the order of the head's feed tensors, matched by shape: each feed
  // needs exactly one value of its shape.
  static std::vector<engine::TensorData> headInputs(std::span<const engine::TensorData> values,
                                                    std::span<const engine::Tensor> feeds);
  // The previous stage's results and the context, in the order of the stage's feed tensors,
  // through the stage's table; a feed missing from the table is an error naming the stage.
  static std::vector<engine::TensorData> stageInputs(std::span<const engine::TensorData> values,
                                                     std::span<const engine::Tensor> feeds,
                                                     const InputIndices& indices, const char* stage);

  // The stages' graphs: the head on [x, context, temb]; body and tail on placeholders of the
  // previous stage's result shapes followed by the context.
  static StageGraph headGraph(const Path& model, const engine::Shape& shape, const engine::Shape& contextShape,
                              bool slow);
  static StageGraph bodyGraph(const Path& model, const std::vector<engine::Shape>& shapes,
                              const engine::Shape& contextShape, bool slow);
  static StageGraph tailGraph(const Path& model, const std::vector<engine::Shape>& shapes,
                              const engine::Shape& contextShape, bool slow);

  engine::Device& device() const { return device_; }
  const Path& model() const { return model_; }
  bool slow() const { return slow_; }
  bool sync() const { return sync_; }
  const engine::Executable& exe0() const { return exe0_; }
  const engine::Executable& exe1() const { return exe1_; }
  const engine::Executable& exe2() const { return exe2_; }
  const std::vector<engine::Shape>& shp0() const { return shp0_; }
  const std::vector<engine::Shape>& shp1() const { return shp1_; }
  const InputIndices& idx1() const { return idx1_; }
  const InputIndices& idx2() const { return idx2_; }
  // [1 when slow else 2, 77, 768]
  engine::Shape contextShape() const { return {slow_ ? 1 : 2, 77, 768}; }

 private:
  void buildHead(const engine::Shape& shape);
  void buildBody();
  void buildTail();

  engine::Device& device_;
  const Path model_;
  const bool slow_;
  const bool sync_;
  engine::CompileOptions options_;
  engine::Executable exe0_, exe1_, exe2_;
  std::vector<engine::Shape> shp0_, shp1_;
  InputIndices idx1_, idx2_;
};

}  // namespace tavik::pipeline
