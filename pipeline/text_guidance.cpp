/*
 * Encodes a request's negative and positive prompts in one pass: run tokenises both and packs
 * their ids into one int32 [2, 77] tensor with the negative prompt first, and runTokens feeds that
 * tensor to the executable compiled in the constructor, which returns the two rows as separate
 * tensors.
 */
#include "pipeline/text_guidance.h"

#include <cstdint>
#include <vector>

#include "graphs/text_encoder.h"
#include "pipeline/runner_error.h"

namespace tavik::pipeline {

using engine::DataType;
using engine::Tensor;
using engine::TensorData;

StageGraph TextGuidance::buildGraph(const Path& model) {
  StageGraph stage;
  engine::Graph& g = stage.graph;
  const Tensor tokens = g.placeholder({2, 77}, DataType::Int32);
  const Tensor encoded = graphs::textEncoder(g, model, tokens, kTextEncoderPrefix);
  stage.inputs = {tokens};
  // The two targets are row 0 and row 1 of the encoded batch, so results[0] in runTokens is always
  // the encoding of whatever was packed first.
  stage.targets = {g.slice(encoded, 0, 0, 1), g.slice(encoded, 0, 1, 1)};
  return stage;
}

TextGuidance::TextGuidance(engine::Device& device, const Path& model, bool /*sync*/,
                           const engine::CompileOptions& options)
    : device_(device), tokeniser_(model) {
  StageGraph stage = asStage("TextGuidance", "text encoder", [&] { return buildGraph(model); });
  executable_ = compileStage(stage, device, options, "TextGuidance", "text encoder");
}

std::pair<TensorData, TensorData> TextGuidance::run(engine::CommandQueue& queue, std::string_view prompt,
                                                    std::string_view antiPrompt) const {
  const std::vector<tokeniser::TokenId> a = tokeniser_.encode(antiPrompt);
  const std::vector<tokeniser::TokenId> p = tokeniser_.encode(prompt);
  std::vector<int32_t> ids;
  ids.reserve(a.size() + p.size());
  // The [2, 77] tensor reads the ids as two consecutive rows of 77, so the antiPrompt's ids go in
  // first to become row 0, the unconditional context.
  for (const auto& row : {&a, &p})
    for (tokeniser::TokenId id : *row) ids.push_back(static_cast<int32_t>(id));
  const TensorData tokens(device_, std::as_bytes(std::span(ids)), {2, 77}, DataType::Int32);
  return runTokens(queue, tokens);
}

std::pair<TensorData, TensorData> TextGuidance::runTokens(engine::CommandQueue& queue,
                                                          const TensorData& tokens) const {
  std::vector<TensorData> results = runExecutable(executable_, queue, {&tokens, 1}, "TextGuidance", "text encoder");
  return {std::move(results[0]), std::move(results[1])};
}

}  // namespace tavik::pipeline
