#pragma once
// The two prompts of a request to the two text contexts: the tokeniser and the text encoder,
// compiled once into one executable that encodes both prompts as a batch of two.

#include <filesystem>
#include <string_view>
#include <utility>

#include "engine/device.h"
#include "engine/executable.h"
#include "engine/tensor_data.h"
#include "pipeline/stage_graph.h"
#include "tokeniser/tokeniser.h"

namespace tavik::pipeline {

using Path = std::filesystem::path;

inline constexpr const char* kTextEncoderPrefix = "cond_stage_model.transformer.text_model";

class TextGuidance {
 public:
  // Reads the merges file (a damaged one throws the tokeniser's error) and compiles the encoder.
  // `sync` asks for results synchronised for the processor; this device shares its memory.
  TextGuidance(engine::Device& device, const Path& model, bool sync, const engine::CompileOptions& options = {});
  TextGuidance(const TextGuidance&) = delete;
  TextGuidance& operator=(const TextGuidance&) = delete;

  // (unconditional, conditional), float16 [1, 77, 768] each; the negative prompt is row 0.
  std::pair<engine::TensorData, engine::TensorData> run(engine::CommandQueue& queue, std::string_view prompt,
                                                        std::string_view antiPrompt) const;
  // The same from token ids, int32 [2, 77], the negative prompt's row first.
  std::pair<engine::TensorData, engine::TensorData> runTokens(engine::CommandQueue& queue,
                                                              const engine::TensorData& tokens) const;

  // tokens int32 [2, 77] -> the two row slices of the encoder's [2, 77, 768].
  static StageGraph buildGraph(const Path& model);

  engine::Device& device() const { return device_; }
  const tokeniser::Tokeniser& tokeniser() const { return tokeniser_; }
  const engine::Executable& executable() const { return executable_; }

 private:
  engine::Device& device_;
  const tokeniser::Tokeniser tokeniser_;
  engine::Executable executable_;
};

}  // namespace tavik::pipeline
