/*
 * Builds and runs the image-to-image starting graph: the uint8 picture goes through vaeEncoder to
 * moments, a latent is sampled with noise, scaled, then noised forward to the chosen step. runAll
 * checks the device, the shapes and the start index before building anything, then builds a fresh
 * graph whose inputs and targets depend on whether noise is given. It arranges the outputs so
 * Results always starts with the noise: drawn noise comes back as the first target, and given
 * noise is inserted in front. run keeps only the noised latent.
 */
#include "pipeline/encoder.h"

#include <stdexcept>
#include <string>

#include "graphs/autoencoder.h"
#include "graphs/diffusion_math.h"
#include "pipeline/runner_error.h"

namespace tavik::pipeline {

using engine::DataType;
using engine::Tensor;
using engine::TensorData;

StageGraph Encoder::buildGraph(bool feedNoise) const {
  StageGraph stage;
  engine::Graph& g = stage.graph;
  const Tensor image = g.placeholder(inShape, DataType::UInt8);
  const Tensor moments = graphs::vaeEncoder(g, model, image);
  // The seed is cast to uint64, so a negative seed such as -1 becomes 2^64-1.
  const Tensor noise = feedNoise ? g.placeholder(outShape, DataType::Float16)
                                 : g.randomTensor(outShape, engine::RandomDescriptor{DataType::Float16, 0.0f, 1.0f},
                                                  static_cast<uint64_t>(seed));
  const Tensor latent = graphs::sampleLatent(g, moments, noise);
  const Tensor scaled = g.multiplication(latent, g.constant(kLatentScale, DataType::Float16));
  const Tensor stepIndex = g.placeholder({1}, DataType::Int32);
  const Tensor timeSteps = g.placeholder(tsShape, DataType::Int32);
  // One noise sample serves the posterior draw and the forward noising.
  const Tensor noised = graphs::addNoise(g, model, stepIndex, timeSteps, scaled, noise);
  stage.inputs = {image, stepIndex, timeSteps};
  // The noise placeholder goes last, matching the fourth entry of the feeds in runAll.
  if (feedNoise) stage.inputs.push_back(noise);
  stage.targets = {moments, latent, scaled, noised};
  // Putting drawn noise first keeps the output order the same as when noise is given and inserted
  // in front.
  if (!feedNoise) stage.targets.insert(stage.targets.begin(), noise);
  return stage;
}

Encoder::Results Encoder::runAll(engine::CommandQueue& queue, const TensorData& image, int64_t stepIndex,
                                 const TensorData& timeSteps, const std::optional<TensorData>& noise) const {
  if (device == nullptr) throw RunnerError("Encoder", "encoder", "has no device");
  // For example, a [512, 512, 4] picture fits a [1, 64, 64, 4] latent, since 512 = 8*64 in both
  // directions; the channel counts and the batch are not checked.
  if (inShape.size() != 3 || outShape.size() != 4 || inShape[0] != 8 * outShape[1] || inShape[1] != 8 * outShape[2])
    throw std::invalid_argument("a picture of " + engine::shapeString(inShape) + " is not 8x the latent " +
                                engine::shapeString(outShape));
  // The graph gathers the time step at the index, and a gather clamps instead of failing.
  const int64_t count = tsShape.empty() ? 0 : tsShape[0];
  // An empty tsShape gives a count of 0, so every index is refused.
  if (stepIndex < 0 || stepIndex >= count)
    throw std::invalid_argument("start index " + std::to_string(stepIndex) + " is outside the " +
                                std::to_string(count) + " time steps");
  StageGraph stage = asStage("Encoder", "encoder", [&] { return buildGraph(noise.has_value()); });
  engine::Feeds feeds = {{stage.inputs[0], image},
                         {stage.inputs[1], graphs::makeInt32TensorData(*device, stepIndex)},
                         {stage.inputs[2], timeSteps}};
  if (noise) feeds.push_back({stage.inputs[3], *noise});
  std::vector<TensorData> out = runGraph(stage.graph, queue, feeds, stage.targets, options, "Encoder", "encoder");
  if (noise) out.insert(out.begin(), *noise);
  // There are five entries in both cases: four targets plus either the drawn noise or the given
  // noise.
  return {std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]), std::move(out[4])};
}

TensorData Encoder::run(engine::CommandQueue& queue, const TensorData& image, int64_t stepIndex,
                        const TensorData& timeSteps) const {
  return runAll(queue, image, stepIndex, timeSteps).noised;
}

}  // namespace tavik::pipeline
