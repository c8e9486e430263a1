// bench-pipeline --model DIR [--steps 28] [--threads N] [--precision bf16|f32] [--low-memory]
//                [--resources DIR] [--json]
// Times whole generations through Tavik::generate in one process: one cold and three warm
// generations with a fixed seed, then the parts (text guidance, guided UNet step, scheduler and
// sampler step, decode with its build, upscale of 512x512) on the same generation thread, and
// compares the warm generation with what the parts predict.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compiler/shared_arena.h"
#include "engine/kernels/conversion.h"
#include "engine/kernels/scratch.h"
#include "pipeline/process_device.h"
#include "pipeline/scheduler.h"
#include "pipeline/stable_diffusion.h"
#include "pipeline/tavik.h"
#include "pipeline/tavik_defaults.h"
#include "pipeline/upscaler.h"
#include "platform/folders.h"
#include "tools/bench-networks/process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return since(start);
}

int usage() {
  std::cerr << "usage: bench-pipeline --model DIR [--steps 28] [--threads N] [--precision bf16|f32] [--low-memory] "
               "[--resources DIR] [--json]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model, resources;
  int64_t steps = 28;
  bool slow = false, json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--model" && value) model = argv[++i];
    else if (arg == "--steps" && value) steps = std::atoll(argv[++i]);
    else if (arg == "--threads" && value) ::setenv("TAVIK_THREADS", argv[++i], 1);
    else if (arg == "--precision" && value) ::setenv("TAVIK_PRECISION", argv[++i], 1);
    else if (arg == "--resources" && value) resources = argv[++i];
    else if (arg == "--low-memory") slow = true;
    else if (arg == "--json") json = true;
    else return usage();
  }
  if (model.empty() || steps < 1 || steps > 1000) return usage();
  if (!platform::hasModelMarker(model)) {
    std::cerr << "bench-pipeline: no model in " << model.string() << "\n";
    return 1;
  }
  if (resources.empty()) resources = platform::resourcesFolder();
  engine::Device& device = pipeline::processDevice();
  engine::CommandQueue& queue = pipeline::processQueue();

  // --- whole generations through the model object, the main actor driven here
  platform::MainActor actor;
  actor.bindToCurrentThread();
  auto diffusion = std::make_shared<pipeline::StableDiffusion>(model, slow);
  pipeline::Tavik::Options options;
  options.folders.weights = model;
  options.folders.resources = resources;
  options.physicalMemory = slow ? (uint64_t(4) << 30) : (uint64_t(16) << 30);
  options.mainActor = &actor;
  // The parts are measured on the generation thread too, as one more "generation": the engine's
  // threads are then those of the one caller, as in a real generation.
  std::function<void()> measureParts;
  options.generation = [&, generation = pipeline::generationOn(diffusion)](
                           const pipeline::GenerationRequest& request, pipeline::Tavik& tavik, std::stop_token stop) {
    if (measureParts) measureParts();
    else generation(request, tavik, stop);
  };
  options.upscale = pipeline::makeUpscale(resources);
  pipeline::Tavik tavik(std::move(options));
  pipeline::GenerationRequest request;
  request.prompt = "a lighthouse on a cliff at dusk, oil painting";
  request.antiPrompt = "blurry";
  request.seed = 42;
  request.steps = steps;
  request.guidance = 11;
  // The longest stretch the main actor spent running jobs (one drain of the jobs queued when it
  // woke): it bounds every job from above, without counting the waits between jobs.
  double longestJob = 0;
  std::mutex wakeMutex;
  std::condition_variable wake;
  bool posted = false;
  actor.setDispatcher([&] {
    std::lock_guard lock(wakeMutex);
    posted = true;
    wake.notify_one();
  });
  std::string lastStage;
  // When each stage was published, from the start of the generation.
  std::vector<std::pair<double, std::string>> timeline;
  Clock::time_point started;
  const pipeline::Subscription watching = tavik.stage.observe([&](const std::string& next) {
    timeline.emplace_back(since(started), next);
  });
  const auto generate = [&] {
    timeline.clear();
    started = Clock::now();
    const std::shared_future<bool> ended = tavik.generate(request);
    while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      {
        std::unique_lock lock(wakeMutex);
        wake.wait_for(lock, std::chrono::milliseconds(5), [&] { return posted; });
        posted = false;
      }
      const auto start = Clock::now();
      if (actor.drain() > 0) longestJob = std::max(longestJob, since(start));
    }
    lastStage = tavik.stage.value();
  };
  const double cold = timed(generate);
  const bench::Resident afterCold = bench::residentNow();
  const auto mib = [](size_t bytes) { return double(bytes) / 1048576.0; };
  const double packedMiB = mib(engine::kernels::packedConstantBytes()),
               arenaMiB = mib(device.sharedArena()->capacity()), scratchMiB = mib(engine::kernels::scratchBytes());
  std::vector<double> warmRuns;
  for (int i = 0; i < 3; ++i) warmRuns.push_back(timed(generate));
  const double warm = median(warmRuns);
  // The generations' peak, before the parts make anything of their own.
  const double peak = bench::peakResidentMiB();

  // --- the parts, on the same pipeline's runners
  std::vector<double> text, unet, sampler, decode;
  double upscaleSeconds = 0;
  std::string upscaleNote;
  pipeline::Scheduler scheduler(false, model, device, steps);
  measureParts = [&] {
    for (int i = 0; i < 3; ++i) text.push_back(timed([&] { diffusion->encodePrompts(request.prompt, request.antiPrompt); }));
    const auto [uncond, cond] = diffusion->encodePrompts(request.prompt, request.antiPrompt);
    engine::TensorData latent = diffusion->initialLatent(request, scheduler);
    const float scale = request.guidance;
    const engine::TensorData guidance(device, std::as_bytes(std::span(&scale, 1)), {1}, engine::DataType::Float32);
    pipeline::UNet& net = diffusion->unet();
    const engine::TensorData temb = scheduler.run(queue, 981);
    for (int i = 0; i < 3; ++i) {
      engine::TensorData etaU, etaC;
      unet.push_back(timed([&] {
        if (net.slow()) {
          etaU = net.run(queue, latent, uncond, temb);
          etaC = net.run(queue, latent, cond, temb);
        } else {
          std::tie(etaU, etaC) = net.runGuided(queue, latent, uncond, cond, temb);
        }
      }));
      sampler.push_back(timed([&] {
        scheduler.run(queue, 981);
        diffusion->diffuser().run(queue, latent, 981, scheduler.timeStepSize(), etaU, etaC, guidance);
      }));
    }
    for (int i = 0; i < 2; ++i) decode.push_back(timed([&] { diffusion->decoder().run(queue, latent); }));
    // The generations' own upscaler, already compiled for 512x512 by them.
    const platform::Image picture = platform::Image::rgba8(512, 512, std::vector<uint8_t>(512 * 512 * 4, 128));
    std::vector<double> upscales;
    for (int i = 0; i < 3 && upscaleNote.empty(); ++i) {
      std::optional<platform::Image> enlarged;
      upscales.push_back(timed([&] { enlarged = tavik.upscale()(picture); }));
      if (!enlarged) {
        pipeline::Upscaler upscaler(resources, device, queue);
        upscaler.loadModel();
        upscaleNote = upscaler.loaded() ? "the run failed" : upscaler.loadError();
      }
    }
    if (upscaleNote.empty()) upscaleSeconds = median(upscales);
  };
  const auto parts = tavik.generate(request);
  actor.runUntil([&] { return parts.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const double iterations = double(scheduler.timeSteps().size());
  const double predicted =
      median(text) + iterations * (median(unet) + median(sampler)) + 2 * median(decode) + upscaleSeconds;
  nlohmann::json stages = nlohmann::json::array();
  for (const auto& [t, stage] : timeline) stages.push_back({{"t", t}, {"stage", stage}});

  if (json) {
    nlohmann::json out = {{"threads", device.threadCount()},
                          {"precision", device.precision() == engine::ComputePrecision::BFloat16 ? "bf16" : "f32"},
                          {"lowMemory", slow},
                          {"steps", steps},
                          {"textGuidance", median(text)},
                          {"unetStep", median(unet)},
                          {"samplerStep", median(sampler)},
                          {"decode", median(decode)},
                          {"upscale", upscaleSeconds},
                          {"predicted", predicted},
                          {"cold", cold},
                          {"warm", warm},
                          {"warmRuns", warmRuns},
                          {"peakRssMiB", peak},
                          {"residentAfterCold",
                           {{"anonymousMiB", afterCold.anonymousMiB},
                            {"fileMiB", afterCold.fileMiB},
                            {"packedWeightsMiB", packedMiB},
                            {"arenaMiB", arenaMiB},
                            {"scratchMiB", scratchMiB}}},
                          {"lastWarmTimeline", stages},
                          {"longestMainActorJob", longestJob},
                          {"lastStage", lastStage}};
    std::cout << out.dump(1) << "\n";
    return 0;
  }
  std::printf("threads %d, %s, %s, %lld steps (%g iterations)\n", device.threadCount(),
              device.precision() == engine::ComputePrecision::BFloat16 ? "bf16" : "f32",
              slow ? "low-memory" : "normal", static_cast<long long>(steps), iterations);
  std::printf("text guidance        %8.3f s\n", median(text));
  std::printf("guided UNet step     %8.3f s\n", median(unet));
  std::printf("scheduler + sampler  %8.3f s\n", median(sampler));
  std::printf("decode (with build)  %8.3f s\n", median(decode));
  if (upscaleNote.empty()) std::printf("upscale 512x512      %8.3f s\n", upscaleSeconds);
  else std::printf("upscale 512x512      none: %s\n", upscaleNote.c_str());
  std::printf("predicted            %8.3f s\n", predicted);
  std::printf("warm (median of 3)   %8.3f s  (%+.1f %% over predicted)\n", warm, (warm / predicted - 1) * 100);
  std::printf("cold                 %8.3f s  (cold - warm %.3f s)\n", cold, cold - warm);
  std::printf("peak RSS             %8.0f MiB\n", peak);
  std::printf("  after the cold run: %.0f MiB anonymous (packed weights %.0f, arena %.0f, scratch %.0f), %.0f MiB of "
              "files\n",
              afterCold.anonymousMiB, packedMiB, arenaMiB, scratchMiB, afterCold.fileMiB);
  std::printf("longest main-actor job %6.1f ms\n", longestJob * 1000);
  std::printf("last stage: %s\n", lastStage.c_str());
  std::printf("last warm run, each stage published at:\n");
  double previous = 0;
  for (const auto& [t, stage] : timeline) {
    std::printf("  %8.3f s  (+%.3f)  %s\n", t, t - previous, stage.c_str());
    previous = t;
  }
  return 0;
}
