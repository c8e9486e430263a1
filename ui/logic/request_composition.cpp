/*
 * Draws seeds from the system random device and builds generation requests from the screen
 * settings, placing fixed quality words before both prompts.
 */
#include "ui/logic/request_composition.h"

namespace tavik::ui {
namespace {

// std::random_device yields 32-bit words here; two make one 64-bit word.
struct SystemWords {
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return UINT64_MAX; }
  std::random_device device;
  // Each call consumes two device words: one fills the high 32 bits, the other the low 32.
  uint64_t operator()() { return (uint64_t{device()} << 32) ^ uint64_t{device()}; }
};

}  // namespace

int64_t drawSystemSeed() {
  SystemWords words;
  return drawSeed(words);
}

pipeline::GenerationRequest composeRequest(const ScreenSettings& settings,
                                           std::optional<platform::Image> inputImage,
                                           int64_t seed) {
  pipeline::GenerationRequest request;
  // The user's text follows the fixed words; a prompt "a cat" is sent as tavPrompt then "a cat".
  request.prompt = std::string(tavPrompt) + settings.prompt;
  request.antiPrompt = std::string(tavAntiPrompt);
  // Negative prompt order: fixed words, then the nudity words while isNSFW is false, then the
  // user's own words.
  if (!settings.isNSFW) request.antiPrompt += nudityWords;
  request.antiPrompt += settings.antiPrompt;
  request.inputImage = std::move(inputImage);
  request.strength = std::nullopt;
  request.seed = seed;
  // Both casts drop fractions: steps 28.9 sends 28, while guidance keeps its fraction as a float.
  request.steps = static_cast<int64_t>(settings.steps);
  request.guidance = static_cast<float>(settings.guidance);
  return request;
}

}  // namespace tavik::ui
