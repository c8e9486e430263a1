/*
 * Builds and runs the decoder's single-stage graph, a float16 latent placeholder fed through
 * vaeDecoder. run builds a fresh StageGraph through asStage, feeds the input to its only
 * placeholder and returns the result of its only target.
 */
#include "pipeline/decoder.h"

#include "graphs/autoencoder.h"
#include "pipeline/runner_error.h"

namespace tavik::pipeline {

StageGraph Decoder::buildGraph() const {
  StageGraph stage;
  const engine::Tensor latent = stage.graph.placeholder(shape, engine::DataType::Float16);
  stage.inputs = {latent};
  stage.targets = {graphs::vaeDecoder(stage.graph, model, latent)};
  return stage;
}

engine::TensorData Decoder::run(engine::CommandQueue& queue, const engine::TensorData& input) const {
  StageGraph stage = asStage("Decoder", "decoder", [&] { return buildGraph(); });
  return runGraph(stage.graph, queue, {{stage.inputs[0], input}}, stage.targets, options, "Decoder", "decoder").front();
}

}  // namespace tavik::pipeline
