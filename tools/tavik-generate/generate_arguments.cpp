/*
 * Turns argv into GenerateArguments by registering each option on an OptionParser, then checks the
 * combined values in a fixed order and reports only the first problem found. generateRequest turns
 * the checked arguments into a GenerationRequest, either through the screen's composeRequest or by
 * filling the fields directly.
 */
#include "tools/tavik-generate/generate_arguments.h"

#include <cmath>
#include <limits>

#include "tools/option-parser/option_parser.h"
#include "ui/logic/request_composition.h"

namespace tavik::tools {

std::optional<GenerateArguments> parseGenerateArguments(int argc, const char* const* argv, std::string& error) {
  GenerateArguments a;
  bool havePrompt = false;
  // Builds an accept callback that parses into the given double by reference, so latentSize can be
  // read as a double and checked before it becomes an integer.
  const auto number = [](double& target) {
    return [&target](const std::string& text) { return parseNumber(text, target); };
  };
  double latentSize = double(a.latentSize);
  OptionParser parser;
  parser.value("--prompt", [&](const std::string& text) {
        a.prompt = text;
        // The assignment yields true, so even an empty prompt counts as given.
        return havePrompt = true;
      })
      .text("--negative", a.negative)
      .value("--steps", number(a.steps))
      .value("--guidance", number(a.guidance))
      .value("--seed", [&](const std::string& text) {
        long long seed = 0;
        // The comma form stores the seed only after parseInteger succeeded, and the callback
        // returns that result.
        return parseInteger(text, seed) && (a.seed = seed, true);
      })
      .value("--strength", [&](const std::string& text) {
        double n = 0;
        return parseNumber(text, n) && (a.strength = float(n), true);
      })
      .value("--latent-size", number(latentSize))
      .text("--input", a.input)
      .text("--out", a.out)
      .text("--model", a.model)
      .text("--resources", a.resources)
      .text("--previews", a.previews)
      .flag("--low-memory", [&] { a.lowMemory = true; })
      .flag("--normal", [&] { a.lowMemory = false; })
      .flag("--compose", a.compose)
      .flag("--nsfw", a.nsfw)
      .flag("--json", a.json);
  // This parse overload drops the parser's own message, so an unknown option, a missing value or a
  // refused number all yield the usage alone.
  if (!parser.parse(argc, argv) || !havePrompt || a.out.empty()) {
    error = kGenerateUsage;
    return std::nullopt;
  }

  // Beyond this a count has no whole part to keep (and the cast would be undefined).
  constexpr double kLargestCount = 1e15;
  // A strength counts as given whenever the option was present, 0 included. The checks below are
  // negated comparisons so that a NaN, which parseNumber accepts, fails them. For example, a
  // latent size of 60 fails because 60 mod 8 is 4.
  if (a.strength && a.input.empty()) error = "--strength needs --input";
  // The UNet halves the latent three times and joins each half with its skip connection again.
  else if (!(latentSize >= 8 && latentSize <= 512 && std::fmod(latentSize, 8.0) == 0.0))
    error = "--latent-size must be a multiple of 8 in 8..512";
  // The pipeline takes the scale as a float.
  else if (!(std::fabs(a.guidance) <= double(std::numeric_limits<float>::max())))
    error = "--guidance must be a finite number";
  else if (!(std::fabs(a.steps) < kLargestCount)) error = "--steps must be a number of steps";
  else if (a.nsfw && !a.compose) error = "--nsfw needs --compose";
  // A Start sends the pipeline's own strength and values its sliders can reach.
  else if (a.compose && a.strength) error = "--strength cannot be used with --compose";
  else if (a.compose && !(a.steps >= ui::kStepsMin && a.steps <= ui::kStepsMax)) error = "--steps must be in 1..150 with --compose";
  else if (a.compose && !(a.guidance >= ui::kGuidanceMin && a.guidance <= ui::kGuidanceMax)) error = "--guidance must be in 1..20 with --compose";
  // error must be empty on entry, since any text already in it makes the call fail here.
  if (!error.empty()) return std::nullopt;
  // The conversion is exact, since the checks left a whole number in 8..512.
  a.latentSize = int64_t(latentSize);
  return a;
}

pipeline::GenerationRequest generateRequest(const GenerateArguments& arguments,
                                            std::optional<platform::Image> inputImage, int64_t seed) {
  // The composed request takes only the texts, steps, guidance and the nsfw choice from the
  // arguments; strength was already refused together with --compose.
  if (arguments.compose) {
    ui::ScreenSettings settings;
    settings.prompt = arguments.prompt;
    settings.antiPrompt = arguments.negative;
    settings.steps = arguments.steps;
    settings.guidance = arguments.guidance;
    settings.isNSFW = arguments.nsfw;
    return ui::composeRequest(settings, std::move(inputImage), seed);
  }
  pipeline::GenerationRequest request;
  request.prompt = arguments.prompt;
  request.antiPrompt = arguments.negative;
  request.inputImage = std::move(inputImage);
  request.strength = arguments.strength;
  request.seed = seed;
  // Truncates toward zero, so 28.7 steps become 28. The cast is defined because steps were checked
  // to lie below 1e15 in magnitude, and guidance to lie within the float range.
  request.steps = static_cast<int64_t>(arguments.steps);
  request.guidance = static_cast<float>(arguments.guidance);
  return request;
}

}  // namespace tavik::tools
