/*
 * Builds the guided DDIM step graph once, in the constructor, and runs it for each step. The
 * constructor keeps the six placeholders and the two targets as members. run checks the time-step
 * arguments, wraps them as int32 tensors on the device and feeds them along with the caller's
 * tensors. It returns the next latent and the preview. Each call only feeds and executes the graph
 * it already holds.
 */
#include "pipeline/diffuser.h"

#include <stdexcept>
#include <string>

#include "graphs/diffusion_math.h"
#include "graphs/image_conversion.h"
#include "graphs/primitives.h"
#include "pipeline/runner_error.h"
#include "pipeline/stage_graph.h"

namespace tavik::pipeline {

using engine::DataType;
using engine::TensorData;

// The sync argument is not used here.
Diffuser::Diffuser(bool /*sync*/, const std::filesystem::path& model, engine::Device& device,
                   const engine::Shape& shape, const engine::CompileOptions& options)
    : device(&device), options(options) {
  asStage("Diffuser", "step graph", [&] {
    xIn = graph.placeholder(shape, DataType::Float16);
    etaUncondIn = graph.placeholder(shape, DataType::Float16);
    etaCondIn = graph.placeholder(shape, DataType::Float16);
    timestepIn = graph.placeholder({1}, DataType::Int32);
    timestepSizeIn = graph.placeholder({1}, DataType::Int32);
    guidanceScaleIn = graph.placeholder({1}, DataType::Float32);
    const engine::Tensor guidance = graph.cast(guidanceScaleIn, DataType::Float16, kGuidanceCastName);
    out = graphs::ddimStep(graph, model, xIn, etaUncondIn, etaCondIn, timestepIn, timestepSizeIn, guidance);
    // The preview is made from the next latent, so it shows the outcome of this step; upsampling
    // by 8 matches the decoder's [1, 8h, 8w, 4] picture size.
    const engine::Tensor rgb = graphs::conv2d(graph, model, out, "aux_output_conv", 3, 1, 1, true);
    auxOut = graphs::rgba8Image(graph, graphs::upsampleNearest(graph, rgb, 8));
  });
}

std::pair<TensorData, std::optional<TensorData>> Diffuser::run(engine::CommandQueue& queue, const TensorData& x,
                                                               int64_t timestep, int64_t timestepSize,
                                                               const TensorData& etaUncond, const TensorData& etaCond,
                                                               const TensorData& guidanceScale) {
  // The graph gathers the schedule's coefficients at these indices, and a gather clamps: a step
  // outside the schedule would silently take another step's coefficient.
  if (timestep < 0 || timestep > 999)
    throw std::invalid_argument("time step " + std::to_string(timestep) + " is outside 0..999");
  // A size of zero is accepted; only negative sizes are refused.
  if (timestepSize < 0)
    throw std::invalid_argument("time-step size " + std::to_string(timestepSize) + " is negative");
  // The two scalars are wrapped on every call as int32 tensors to match their placeholders.
  const engine::Feeds feeds = {{xIn, x},
                               {etaUncondIn, etaUncond},
                               {etaCondIn, etaCond},
                               {timestepIn, graphs::makeInt32TensorData(*device, timestep)},
                               {timestepSizeIn, graphs::makeInt32TensorData(*device, timestepSize)},
                               {guidanceScaleIn, guidanceScale}};
  const engine::Tensor targets[] = {out, auxOut};
  // Results come back in target order, out then auxOut, which the indices below rely on.
  std::vector<TensorData> results = runGraph(graph, queue, feeds, targets, options, "Diffuser", "step");
  return {std::move(results[0]), std::move(results[1])};
}

}  // namespace tavik::pipeline
