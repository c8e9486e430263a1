/*
 * Takes one text-to-image or image-to-image request through prompt encoding, a starting latent,
 * the per-step denoising loop and the final decode. Each stage is reported on the Tavik object.
 * The accessor methods create the runners when first needed and count every build in builds_; in
 * slow mode the text guidance, UNet and decoder are released right after use. generate refuses to
 * start while running_ is set. It turns any thrown exception into one error report that keeps the
 * last shown picture and progress. After a requested stop it skips the final check and decode.
 */
#include "pipeline/stable_diffusion.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "graphs/image_conversion.h"
#include "pipeline/encoder.h"
#include "pipeline/ordinal.h"
#include "pipeline/process_device.h"
#include "pipeline/stage_graph.h"
#include "pipeline/stretch_picture.h"

namespace tavik::pipeline {
namespace {

using engine::DataType;
using engine::TensorData;

// One line, without the word Stop looks for.
std::string errorStage(const std::exception& error) {
  std::string message = error.what();
  // Only the first line is kept, so a multi-line or nested message still shows as one line.
  if (const size_t end = message.find('\n'); end != std::string::npos) message.resize(end);
  for (size_t at = message.find(kStepWord); at != std::string::npos; at = message.find(kStepWord, at))
    message.replace(at, std::char_traits<char>::length(kStepWord), "step");
  return "Error: " + message;
}

// A latent holding NaN or infinity (a scale that is not a number, damaged weights) decodes to a
// black or noisy picture that would pass for a result. Once, on the final latent: a bad value
// spreads to every element within a step or two.
void requireFinite(const TensorData& latent) {
  // Only float16 latents are checked; other element types pass unchecked.
  if (latent.dataType() != DataType::Float16) return;
  for (const uint16_t half : latent.view<uint16_t>())
    if ((half & 0x7C00u) == 0x7C00u)
      throw std::runtime_error("the denoised latent holds values that are not finite numbers; the guidance scale or "
                               "the model's weights are not usable");
}

}  // namespace

// The device and queue are process-wide. sync_ is set when the device lacks unified memory, and it
// is passed to every runner built later.
StableDiffusion::StableDiffusion(std::filesystem::path model, bool slow, Options options)
    : device_(processDevice()),
      commandQueue_(processQueue()),
      slow_(slow),
      sync_(!device_.hasUnifiedMemory()),
      model_(std::move(model)),
      width_(options.latentSize),
      height_(options.latentSize),
      compile_(options.compile) {
  // The UNet halves the latent three times and joins each half with its skip connection again.
  if (options.latentSize < 8 || options.latentSize > 512 || options.latentSize % 8 != 0)
    throw std::invalid_argument("latent size " + std::to_string(options.latentSize) +
                                " is not a multiple of 8 in 8..512");
}

void StableDiffusion::generate(const GenerationRequest& request, Tavik& tavik, std::stop_token stop) {
  // What the screens show now; a failure's report keeps it.
  std::optional<platform::Image> shown;
  double reached = 0.0;
  // These reports are awaited, so each stage's report has been published before the next stage
  // begins.
  const auto report = [&](std::optional<platform::Image> picture, std::string stage, double progress) {
    shown = picture;
    reached = progress;
    reportProgressAsync(std::move(picture), std::move(stage), tavik, progress).wait();
  };
  // Handed off: the loop never waits for the screens; the reports still land in order.
  const Progress stepReport = [&](std::optional<platform::Image> picture, std::string stage, double progress) {
    // Both reporters record the picture and the progress, so an error report can show them again.
    shown = picture;
    reached = progress;
    reportProgressAsync(std::move(picture), std::move(stage), tavik, progress);
  };

  // A second call while one is running only reports an error; the running generation's state is
  // left untouched.
  if (running_) {
    report(std::nullopt, "Error: a generation is already running on this pipeline", 0.0);
    return;
  }
  running_ = true;
  try {
    report(request.inputImage, "Tokenising...", 0.0);
    const auto [uncond, cond] = encodePrompts(request.prompt, request.antiPrompt);
    report(request.inputImage, "Generating noise...", 0.05);
    // A scheduler is made for each request, because the step count comes from the request; an
    // invalid count throws into the catch below.
    Scheduler scheduler(sync_, model_, device_, request.steps, compile_);
    TensorData latent = initialLatent(request, scheduler);
    // In slow mode the starting noise is not decoded for a preview, which avoids a decoder build;
    // the input picture, or none, stays on screen.
    report(slow_ ? request.inputImage : decode(latent), "Starting diffusion...", 0.1);
    diffuse(latent, request, uncond, cond, scheduler, stepReport, stop);
    // After a stop the loop has already ended early, so there is no check, no decode and no
    // further report.
    if (!stop.stop_requested()) {
      requireFinite(latent);
      std::optional<platform::Image> picture = decode(latent);
      if (slow_) decoder_.reset();
      // At 0.97 decideReport may upscale the picture and replace this report with "Done!".
      report(std::move(picture), "Upscaling...", 0.97);
    }
  } catch (const std::exception& error) {
    // Nothing half-made passes for the result: the screens keep what they showed.
    if (slow_) {
      // After a failure the three networks that slow mode drops after use are dropped as well; the
      // diffuser stays.
      textGuidance_.reset();
      unet_.reset();
      decoder_.reset();
    }
    // Cleared before the report, so the pipeline can accept a new generation even if reporting
    // throws.
    running_ = false;
    report(shown, errorStage(error), reached);
    return;
  }
  running_ = false;
}

std::pair<TensorData, TensorData> StableDiffusion::encodePrompts(const std::string& prompt,
                                                                 const std::string& antiPrompt) {
  // Built only when nothing is cached, and each build is counted.
  if (!textGuidance_) {
    textGuidance_ = std::make_unique<TextGuidance>(device_, model_, sync_, compile_);
    ++builds_.textGuidance;
  }
  std::pair<TensorData, TensorData> contexts = textGuidance_->run(commandQueue_, prompt, antiPrompt);
  if (slow_) textGuidance_.reset();
  return contexts;
}

TensorData StableDiffusion::initialLatent(const GenerationRequest& request, Scheduler& scheduler) {
  // Image-to-image needs both the picture and a strength; a picture without a strength gets plain
  // seeded noise.
  if (request.inputImage && request.strength) {
    // The picture is first fitted to 8x the latent size, then turned into tensor data.
    const TensorData image = graphs::tensorDataWithImage(device_, fittedInput(*request.inputImage));
    const TensorData timeSteps = scheduler.timeStepsData();
    const int64_t start = scheduler.startIndex(*request.strength);
    // The encoder is built on every call and counted each time; it is never cached like the other
    // runners.
    const Encoder encoder{&device_, model_, image.shape(), latentShape(), timeSteps.shape(), request.seed, sync_,
                          compile_};
    ++builds_.encoder;
    return encoder.run(commandQueue_, image, start, timeSteps);
  }
  engine::Graph graph;
  // A throwaway graph with no feeds whose only target is the seeded float16 noise.
  const engine::Tensor noise = graph.randomTensor(latentShape(), {DataType::Float16}, uint64_t(request.seed));
  return runGraph(graph, commandQueue_, {}, {&noise, 1}, compile_, "StableDiffusion", "starting noise").front();
}

void StableDiffusion::diffuse(TensorData& latent, const GenerationRequest& request, const TensorData& uncond,
                              const TensorData& cond, Scheduler& scheduler, const Progress& progress,
                              std::stop_token stop) {
  const float scale = request.guidance;
  // Checked once before any step, so a non-finite scale fails before the UNet is built.
  if (!std::isfinite(scale)) throw std::invalid_argument("the guidance scale " + std::to_string(scale) + " is not a finite number");
  // A one-element float32 tensor, made once and shared by every step.
  const TensorData guidance(device_, std::as_bytes(std::span(&scale, 1)), {1}, DataType::Float32);
  const std::vector<int64_t> timesteps = scheduler.timeStepsToRun(request.strength);
  // The stop is checked before each step, so a requested stop lets the current step finish and
  // then ends the loop.
  for (size_t i = 0; i < timesteps.size() && !stop.stop_requested(); ++i)
    step(scheduler, timesteps[i], latent, uncond, cond, guidance, int64_t(i), timesteps, progress);
  // The UNet is kept for the whole loop and released only afterwards.
  if (slow_) unet_.reset();
}

void StableDiffusion::step(Scheduler& scheduler, int64_t timestep, TensorData& latent, const TensorData& uncond,
                           const TensorData& cond, const TensorData& guidance, int64_t index,
                           const std::vector<int64_t>& timesteps, const Progress& progress) {
  // Everything made here is released when the step ends.
  const auto start = std::chrono::steady_clock::now();
  // Each step gets its own time embedding from the scheduler's graph.
  const TensorData temb = scheduler.run(commandQueue_, timestep);
  UNet& net = unet();
  TensorData etaUncond, etaCond;
  // A slow UNet runs the unconditional and conditional passes one after the other; otherwise
  // runGuided returns both from one call.
  if (net.slow()) {
    etaUncond = net.run(commandQueue_, latent, uncond, temb);
    etaCond = net.run(commandQueue_, latent, cond, temb);
  } else {
    std::tie(etaUncond, etaCond) = net.runGuided(commandQueue_, latent, uncond, cond, temb);
  }
  auto [next, preview] =
      diffuser().run(commandQueue_, latent, timestep, scheduler.timeStepSize(), etaUncond, etaCond, guidance);
  latent = std::move(next);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Index 0 gets the fixed "Decoding..." text; every later step gets an iteration label built from
  // its index and its measured seconds.
  std::string stage = index == 0 ? std::string("Decoding...") : iterationStage(index, seconds);
  std::optional<platform::Image> picture = preview ? graphs::cgImage(*preview) : std::nullopt;
  // Progress runs from 0.1 up to just below 0.9: with 10 steps, index 0 reports 0.1 and index 9
  // reports 0.82.
  const double value = double(index) / double(timesteps.size()) * 0.8 + 0.1;
  progress(std::move(picture), std::move(stage), value);
}

// The diffuser is never dropped, not even in slow mode, so later generations reuse it.
Diffuser& StableDiffusion::diffuser() { return diffuser_ ? *diffuser_ : makeDiffuser(); }

Diffuser& StableDiffusion::makeDiffuser() {
  diffuser_ = std::make_unique<Diffuser>(sync_, model_, device_, latentShape(), compile_);
  ++builds_.diffuser;
  return *diffuser_;
}

UNet& StableDiffusion::unet() {
  if (!unet_) {
    unet_ = std::make_unique<UNet>(device_, model_, latentShape(), slow_, sync_, compile_);
    ++builds_.unet;
  }
  return *unet_;
}

Decoder& StableDiffusion::decoder() {
  if (!decoder_) {
    // The decoder is held in an optional rather than on the heap; hasDecoder tests has_value.
    decoder_ = Decoder{sync_, latentShape(), model_, &device_, compile_};
    ++builds_.decoder;
  }
  return *decoder_;
}

std::optional<platform::Image> StableDiffusion::decode(const TensorData& latent) {
  return graphs::cgImage(decoder().run(commandQueue_, latent));
}

platform::Image StableDiffusion::fittedInput(const platform::Image& picture) const {
  // The networks take pictures 8x the latent, so latent size 64 means 512x512.
  const int64_t width = 8 * width_, height = 8 * height_;
  if (picture.width() == width && picture.height() == height) return picture;
  std::optional<platform::Image> fitted = stretchPicture(picture, int(width), int(height));
  // A failed stretch throws, so generate reports it as an error instead of encoding a wrong size.
  if (!fitted) throw std::runtime_error("the input picture cannot be resized to " + std::to_string(width) + "x" +
                                        std::to_string(height));
  return *fitted;
}

Tavik::Generation generationOn(std::shared_ptr<StableDiffusion> pipeline) {
  // The lambda keeps a copy of the shared_ptr, so the pipeline lives as long as the Generation
  // does.
  return [pipeline](const GenerationRequest& request, Tavik& tavik, std::stop_token stop) {
    pipeline->generate(request, tavik, stop);
  };
}

}  // namespace tavik::pipeline
