#pragma once
// tavik-generate's command line and the request it makes. With --compose the request is
// composed as the main screen's Start composes it, so a headless run with the same settings and
// seed equals a Start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/generation_request.h"
#include "platform/image.h"

namespace tavik::tools {

struct GenerateArguments {
  std::string prompt;
  std::string negative;
  double steps = 28;
  double guidance = 11;
  std::optional<int64_t> seed;  // drawn as the screen draws it when not given
  std::optional<float> strength;
  bool compose = false;
  bool nsfw = false;
  bool json = false;
  std::optional<bool> lowMemory;  // the mode Tavik picks when not given
  std::filesystem::path out, input, model, resources, previews;
  int64_t latentSize = 64;
};

inline constexpr const char* kGenerateUsage =
    "usage: tavik-generate --prompt TEXT [--negative TEXT] [--steps N] [--guidance G] [--seed N] "
    "[--compose [--nsfw]] [--input IN.png [--strength S]] --out OUT.png [--model DIR] [--resources DIR] "
    "[--low-memory | --normal] [--latent-size N (a multiple of 8, 8..512)] [--previews DIR] [--json]";

// None on bad arguments; `error` then holds the one line to print (the usage, or what is wrong).
std::optional<GenerateArguments> parseGenerateArguments(int argc, const char* const* argv, std::string& error);

// The request for these arguments, with the input picture read from --input and the seed.
pipeline::GenerationRequest generateRequest(const GenerateArguments& arguments,
                                            std::optional<platform::Image> inputImage, int64_t seed);

}  // namespace tavik::tools
