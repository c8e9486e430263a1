#include "pipeline/tavik_defaults.h"

#include <optional>

namespace tavik::pipeline {

Tavik::Generation makeGeneration(const std::filesystem::path&, bool) {
  return [](const GenerationRequest& request, Tavik& tavik, std::stop_token) {
    reportProgressAsync(request.inputImage, "Tokenising...", tavik, 0.0).wait();
  };
}

Tavik::Upscale makeUpscale(const std::filesystem::path&) {
  return [](const platform::Image&) -> std::optional<platform::Image> { return std::nullopt; };
}

}  // namespace tavik::pipeline
