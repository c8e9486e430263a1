#pragma once
// One generation's parameters, and one progress report's three values.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/image.h"

namespace tavik::pipeline {

struct GenerationRequest {
  std::string prompt;
  std::string antiPrompt;
  std::optional<platform::Image> inputImage;
  std::optional<float> strength;  // image-to-image start fraction
  int64_t seed = 0;
  int64_t steps = 0;
  float guidance = 0;
};

struct GeneratorResult {
  std::optional<platform::Image> image;
  double progress = 0;
  std::string stage;
};

}  // namespace tavik::pipeline
