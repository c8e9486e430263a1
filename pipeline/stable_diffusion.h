#pragma once
// The generation pipeline: one request to a picture, every stage reported to the model object.
// It owns the runners, builds each on first use and keeps it for later generations; in
// low-memory mode (`slow`) it drops the text guidance, the UNet and the decoder after each use.
// One generation at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/device.h"
#include "engine/tensor_data.h"
#include "pipeline/decoder.h"
#include "pipeline/diffuser.h"
#include "pipeline/generation_request.h"
#include "pipeline/scheduler.h"
#include "pipeline/tavik.h"
#include "pipeline/text_guidance.h"
#include "pipeline/unet.h"
#include "platform/image.h"

namespace tavik::pipeline {

class StableDiffusion {
 public:
  struct Options {
    int64_t latentSize = 64;        // latent width and height, a multiple of 8 in 8..512; pictures are 8x that
    engine::CompileOptions compile;  // the executor every runner compiles for
  };

  // How many times each runner was built, over the object's life.
  struct Builds {
    int textGuidance = 0;
    int unet = 0;
    int diffuser = 0;
    int decoder = 0;
    int encoder = 0;
    bool operator==(const Builds&) const = default;
  };

  // A step's report: (picture or none, stage text, progress); handed off, never awaited.
  using Progress = std::function<void(std::optional<platform::Image>, std::string, double)>;

  // Uses the process's device and queue; builds nothing yet. std::invalid_argument for a latent
  // size the UNet cannot take.
  StableDiffusion(std::filesystem::path model, bool slow, Options options);
  StableDiffusion(std::filesystem::path model, bool slow) : StableDiffusion(std::move(model), slow, Options{}) {}
  StableDiffusion(const StableDiffusion&) = delete;
  StableDiffusion& operator=(const StableDiffusion&) = delete;

  // One generation, reported on `tavik` (four awaited stage reports, the steps handed off). A
  // failure ends it with one report of the shown picture, the progress reached and
  // "Error: <message>". A requested stop ends it after the current step, without more reports.
  void generate(const GenerationRequest& request, Tavik& tavik, std::stop_token stop = {});

  // (unconditional, conditional), each float16 [1, 77, 768].
  std::pair<engine::TensorData, engine::TensorData> encodePrompts(const std::string& prompt,
                                                                  const std::string& antiPrompt);
  // Seeded noise, or with an input picture and a strength the encoded picture noised to the
  // scheduler's start index.
  engine::TensorData initialLatent(const GenerationRequest& request, Scheduler& scheduler);
  // The whole denoising loop; `latent` ends as the denoised result.
  void diffuse(engine::TensorData& latent, const GenerationRequest& request, const engine::TensorData& uncond,
               const engine::TensorData& cond, Scheduler& scheduler, const Progress& progress,
               std::stop_token stop = {});
  // One denoising step at position `index` of `timesteps`, and its report.
  void step(Scheduler& scheduler, int64_t timestep, engine::TensorData& latent, const engine::TensorData& uncond,
            const engine::TensorData& cond, const engine::TensorData& guidance, int64_t index,
            const std::vector<int64_t>& timesteps, const Progress& progress);

  // The runners, built when their cache is empty.
  Diffuser& diffuser();
  Diffuser& makeDiffuser();
  UNet& unet();
  Decoder& decoder();

  engine::Shape latentShape() const { return {1, height_, width_, 4}; }
  // Which runners are built now.
  bool hasTextGuidance() const { return textGuidance_ != nullptr; }
  bool hasUNet() const { return unet_ != nullptr; }
  bool hasDecoder() const { return decoder_.has_value(); }
  Builds builds() const { return builds_; }

 private:
  // The picture of a latent through the decoder; none when no picture can be made.
  std::optional<platform::Image> decode(const engine::TensorData& latent);
  // The request's input picture at 8x the latent, stretched when it is another size.
  platform::Image fittedInput(const platform::Image& picture) const;

  engine::Device& device_;
  engine::CommandQueue& commandQueue_;
  const bool slow_;
  const bool sync_;
  const std::filesystem::path model_;
  const int64_t width_;
  const int64_t height_;
  bool running_ = false;
  const engine::CompileOptions compile_;
  std::unique_ptr<TextGuidance> textGuidance_;
  std::unique_ptr<UNet> unet_;
  std::optional<Decoder> decoder_;
  std::unique_ptr<Diffuser> diffuser_;
  Builds builds_;
};

// The generation a Tavik runs, on this pipeline.
Tavik::Generation generationOn(std::shared_ptr<StableDiffusion> pipeline);

}  // namespace tavik::pipeline
