// tavik-generate --prompt TEXT [--negative TEXT] [--steps N] [--guidance G] [--seed N]
//                [--compose [--nsfw]] [--input IN.png [--strength S]] --out OUT.png [--model DIR]
//                [--resources DIR] [--low-memory | --normal] [--latent-size N (a multiple of 8)]
//                [--previews DIR] [--json]
// Runs one request through Tavik::generate and the main-actor loop, as the application does, and
// prints every published report on stderr. --compose makes the request as the main screen's Start
// does (its fixed texts before both prompts, the nudity words unless --nsfw).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/stable_diffusion.h"
#include "pipeline/tavik.h"
#include "pipeline/tavik_defaults.h"
#include "platform/folders.h"
#include "platform/output_file.h"
#include "platform/physical_memory.h"
#include "platform/png.h"
#include "tools/tavik-generate/generate_arguments.h"
#include "ui/logic/request_composition.h"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

int fail(const std::string& message) {
  std::cerr << "tavik-generate: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<tools::GenerateArguments> parsed = tools::parseGenerateArguments(argc, argv, error);
  if (!parsed) return fail(error);
  const tools::GenerateArguments& arguments = *parsed;
  const fs::path& input = arguments.input;
  const fs::path& previews = arguments.previews;
  const bool json = arguments.json;

  // Where the pictures go is known before any work, so that a bad name is not found only after the
  // generation.
  if (const std::string problem = platform::outputFileProblem(arguments.out); !problem.empty()) return fail(problem);
  if (!previews.empty()) {
    std::error_code error;
    fs::create_directories(previews, error);
    if (error) return fail("cannot create " + previews.string() + ": " + error.message());
    if (const std::string problem = platform::outputFolderProblem(previews); !problem.empty()) return fail(problem);
  }

  platform::Folders folders;
  folders.weights = arguments.model;
  folders.resources = arguments.resources;
  if (!platform::hasModelMarker(folders.weightsOrDefault()))
    return fail("no model in " + folders.weightsOrDefault().string() + " (no " + platform::kModelMarker + ")");
  std::optional<platform::Image> inputImage;
  if (!input.empty()) {
    platform::PngResult picture = platform::readPng(input);
    if (!picture) return fail(input.string() + ": " + picture.error);
    inputImage = std::move(picture.image);
  }
  const int64_t seed = arguments.seed ? *arguments.seed : ui::drawSystemSeed();
  if (!arguments.seed) std::cerr << "seed: " << seed << "\n";
  const pipeline::GenerationRequest request = tools::generateRequest(arguments, std::move(inputImage), seed);

  // The memory mode Tavik would pick, unless one is asked for.
  const uint64_t memory = platform::physicalMemory();
  const bool lowMemory = arguments.lowMemory.value_or((memory >> 33) == 0);
  pipeline::Tavik::Options options;
  options.folders = folders;
  options.physicalMemory = lowMemory ? std::min<uint64_t>(memory, (uint64_t(8) << 30) - 1)
                                     : std::max<uint64_t>(memory, uint64_t(8) << 30);
  options.generation = pipeline::generationOn(std::make_shared<pipeline::StableDiffusion>(
      folders.weightsOrDefault(), lowMemory, pipeline::StableDiffusion::Options{arguments.latentSize, {}}));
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
  if (const std::string failure = platform::writePng(*image, arguments.out); !failure.empty())
    return fail(arguments.out.string() + ": " + failure);
  std::fprintf(stderr, "done: %dx%d in %.2f s\n", image->width(), image->height(), seconds);
  return 0;
}
