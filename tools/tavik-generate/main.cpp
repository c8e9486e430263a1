// tavik-generate --prompt TEXT [--negative TEXT] [--steps N] [--guidance G] [--seed N]
//                [--input IN.png [--strength S]] --out OUT.png [--model DIR] [--resources DIR]
//                [--low-memory | --normal] [--latent-size N] [--previews DIR] [--json]
// Runs one request through Tavik::generate and the main-actor loop, as the application does, and
// prints every published report on stderr.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/stable_diffusion.h"
#include "pipeline/tavik.h"
#include "pipeline/tavik_defaults.h"
#include "platform/folders.h"
#include "platform/physical_memory.h"
#include "platform/png.h"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

int fail(const std::string& message) {
  std::cerr << "tavik-generate: " << message << "\n";
  return 1;
}

int usage() {
  return fail(
      "usage: tavik-generate --prompt TEXT [--negative TEXT] [--steps N] [--guidance G] [--seed N] "
      "[--input IN.png [--strength S]] --out OUT.png [--model DIR] [--resources DIR] [--low-memory | --normal] "
      "[--latent-size N] [--previews DIR] [--json]");
}

bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  pipeline::GenerationRequest request;
  request.steps = 28;
  request.guidance = 11;
  std::optional<int64_t> seed;
  std::optional<bool> slow;
  bool haveprompt = false, json = false;
  fs::path out, input, model, resources, previews;
  int64_t latentSize = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    double n = 0;
    const auto numeric = [&] { return value && number(value, n) && (++i, true); };
    if (arg == "--prompt" && value) request.prompt = argv[++i], haveprompt = true;
    else if (arg == "--negative" && value) request.antiPrompt = argv[++i];
    else if (arg == "--steps" && numeric()) request.steps = int64_t(n);
    else if (arg == "--guidance" && numeric()) request.guidance = float(n);
    else if (arg == "--seed" && numeric()) seed = int64_t(n);
    else if (arg == "--strength" && numeric()) request.strength = float(n);
    else if (arg == "--latent-size" && numeric()) latentSize = int64_t(n);
    else if (arg == "--input" && value) input = argv[++i];
    else if (arg == "--out" && value) out = argv[++i];
    else if (arg == "--model" && value) model = argv[++i];
    else if (arg == "--resources" && value) resources = argv[++i];
    else if (arg == "--previews" && value) previews = argv[++i];
    else if (arg == "--low-memory") slow = true;
    else if (arg == "--normal") slow = false;
    else if (arg == "--json") json = true;
    else return usage();
  }
  if (!haveprompt || out.empty()) return usage();
  if (request.strength && input.empty()) return fail("--strength needs --input");
  if (latentSize < 1 || latentSize > 512) return fail("--latent-size must be in 1..512");

  platform::Folders folders;
  folders.weights = model;
  folders.resources = resources;
  if (!platform::hasModelMarker(folders.weightsOrDefault()))
    return fail("no model in " + folders.weightsOrDefault().string() + " (no " + platform::kModelMarker + ")");
  if (!input.empty()) {
    platform::PngResult picture = platform::readPng(input);
    if (!picture) return fail(input.string() + ": " + picture.error);
    request.inputImage = std::move(picture.image);
  }
  if (!previews.empty()) {
    std::error_code error;
    fs::create_directories(previews, error);
    if (error) return fail("cannot create " + previews.string() + ": " + error.message());
  }
  request.seed = seed ? *seed : int64_t(std::random_device{}() >> 1);
  if (!seed) std::cerr << "seed: " << request.seed << "\n";

  // The memory mode Tavik would pick, unless one is asked for.
  const uint64_t memory = platform::physicalMemory();
  const bool lowMemory = slow.value_or((memory >> 33) == 0);
  pipeline::Tavik::Options options;
  options.folders = folders;
  options.physicalMemory = lowMemory ? std::min<uint64_t>(memory, (uint64_t(8) << 30) - 1)
                                     : std::max<uint64_t>(memory, uint64_t(8) << 30);
  options.generation = pipeline::generationOn(std::make_shared<pipeline::StableDiffusion>(
      folders.weightsOrDefault(), lowMemory, pipeline::StableDiffusion::Options{latentSize, {}}));
  platform::MainActor& actor = platform::MainActor::shared();
  actor.bindToCurrentThread();
  pipeline::Tavik tavik(std::move(options));

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int reports = 0;
  std::string previewError;
  pipeline::Subscription watch = tavik.stage.observe([&](const std::string& stage) {
    // The picture and the progress are stored before the stage.
    const std::optional<platform::Image>& image = tavik.image.value();
    if (json) {
      nlohmann::json line = {{"t", elapsed()}, {"progress", tavik.progress.value()}, {"stage", stage},
                             {"width", image ? nlohmann::json(image->width()) : nlohmann::json(nullptr)},
                             {"height", image ? nlohmann::json(image->height()) : nlohmann::json(nullptr)}};
      std::cerr << line.dump() << "\n";
    } else {
      char progress[32];
      std::snprintf(progress, sizeof progress, "[%.4f]", tavik.progress.value());
      std::cerr << progress << " " << stage << " ("
                << (image ? std::to_string(image->width()) + "x" + std::to_string(image->height()) : "none") << ")\n";
    }
    if (!previews.empty() && image) {
      char name[32];
      std::snprintf(name, sizeof name, "%03d.png", reports);
      if (std::string error = platform::writePng(*image, previews / name); !error.empty() && previewError.empty())
        previewError = error;
    }
    ++reports;
  });

  const std::shared_future<bool> ended = tavik.generate(request);
  actor.runUntil([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const double seconds = elapsed();
  if (!ended.get()) return fail("the generation was refused");
  const std::string stage = tavik.stage.value();
  if (stage.rfind("Error:", 0) == 0) return fail(stage);
  if (!previewError.empty()) return fail("previews: " + previewError);
  const std::optional<platform::Image>& image = tavik.image.value();
  if (!image) return fail("the generation ended without a picture");
  if (const std::string error = platform::writePng(*image, out); !error.empty()) return fail(out.string() + ": " + error);
  std::fprintf(stderr, "done: %dx%d in %.2f s\n", image->width(), image->height(), seconds);
  return 0;
}
