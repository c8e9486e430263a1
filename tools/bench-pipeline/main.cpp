// bench-pipeline --model DIR [--steps 28] [--threads N] [--precision bf16|f32]
//                [--mode normal|low-memory|both] [--low-memory] [--resources DIR] [--json]
// Times whole generations through Tavik::generate in one process: one cold and three warm
// generations with a fixed seed, then the parts (text guidance, UNet build, guided UNet step,
// scheduler and sampler step, decode with its build, upscale of 512x512) on the same generation
// thread, and compares the warm generation with what the parts predict. Each step of the cold and
// the last warm generation is listed with the processor time and page faults it took.
// `--mode both` runs each mode in a process of its own (each with its own peak memory) and
// prints them side by side.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tools/bench-networks/process_usage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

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
  std::cerr << "usage: bench-pipeline --model DIR [--steps 28] [--threads N] [--precision bf16|f32] "
               "[--mode normal|low-memory|both] [--low-memory] [--resources DIR] [--json]\n";
  return 1;
}

// A stage as published, with what the process had spent by then.
struct Published {
  double t;
  std::string stage;
  bench::Usage usage;
};

// The denoising steps of one generation: each from the report before it to its own report (the
// first one holds what the loop builds first, the low-memory UNet).
json stepsOf(const std::vector<Published>& timeline) {
  json steps = json::array();
  size_t start = 0;
  while (start < timeline.size() && timeline[start].stage != "Starting diffusion...") ++start;
  for (size_t i = start + 1; i + 1 < timeline.size(); ++i) {
    const bench::Usage spent = timeline[i].usage - timeline[i - 1].usage;
    steps.push_back({{"s", timeline[i].t - timeline[i - 1].t},
                     {"cpu", spent.cpuSeconds},
                     {"sys", spent.systemSeconds},
                     {"minorFaults", spent.minorFaults},
                     {"majorFaults", spent.majorFaults}});
  }
  return steps;
}

json measureMode(const fs::path& model, fs::path resources, int64_t steps, bool slow) {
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
  std::vector<Published> timeline;
  Clock::time_point started;
  const pipeline::Subscription watching = tavik.stage.observe([&](const std::string& next) {
    timeline.push_back({since(started), next, bench::usageNow()});
  });
  const auto generate = [&] {
    timeline.clear();
    timeline.push_back({0.0, "", bench::usageNow()});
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
  const json coldSteps = stepsOf(timeline);
  const bench::Resident afterCold = bench::residentNow();
  const auto mib = [](size_t bytes) { return double(bytes) / 1048576.0; };
  const double packedMiB = mib(engine::kernels::packedConstantBytes()),
               arenaMiB = mib(device.sharedArena()->capacity()), scratchMiB = mib(engine::kernels::scratchBytes());
  std::vector<double> warmRuns;
  for (int i = 0; i < 3; ++i) warmRuns.push_back(timed(generate));
  const double warm = median(warmRuns);
  const json warmSteps = stepsOf(timeline);
  // The generations' peak, before the parts make anything of their own.
  const double peak = bench::peakResidentMiB();

  // --- the parts, on the same pipeline's runners
  std::vector<double> text, unet, sampler, decode;
  double unetBuild = 0, upscaleSeconds = 0;
  std::string upscaleNote;
  pipeline::Scheduler scheduler(false, model, device, steps);
  measureParts = [&] {
    // In low-memory mode each of these builds the text guidance again, as a generation does.
    for (int i = 0; i < 3; ++i) text.push_back(timed([&] { diffusion->encodePrompts(request.prompt, request.antiPrompt); }));
    const auto [uncond, cond] = diffusion->encodePrompts(request.prompt, request.antiPrompt);
    engine::TensorData latent = diffusion->initialLatent(request, scheduler);
    const float scale = request.guidance;
    const engine::TensorData guidance(device, std::as_bytes(std::span(&scale, 1)), {1}, engine::DataType::Float32);
    // Kept from the generations in normal mode; built now in low-memory mode, as in each generation.
    pipeline::UNet* built = nullptr;
    unetBuild = timed([&] { built = &diffusion->unet(); });
    pipeline::UNet& net = *built;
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
  // Normal mode decodes the starting noise as well; low-memory mode shows no picture there.
  const double decodes = slow ? 1 : 2;
  const double predicted = median(text) + (slow ? unetBuild : 0.0) + iterations * (median(unet) + median(sampler)) +
                           decodes * median(decode) + upscaleSeconds;
  json stages = json::array();
  for (const Published& p : timeline)
    if (!p.stage.empty()) stages.push_back({{"t", p.t}, {"stage", p.stage}});
  return {{"threads", device.threadCount()},
          {"precision", device.precision() == engine::ComputePrecision::BFloat16 ? "bf16" : "f32"},
          {"lowMemory", slow},
          {"steps", steps},
          {"iterations", iterations},
          {"textGuidance", median(text)},
          {"unetBuild", unetBuild},
          {"unetStep", median(unet)},
          {"samplerStep", median(sampler)},
          {"decode", median(decode)},
          {"upscale", upscaleSeconds},
          {"upscaleNote", upscaleNote},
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
          {"coldSteps", coldSteps},
          {"lastWarmSteps", warmSteps},
          {"lastWarmTimeline", stages},
          {"longestMainActorJob", longestJob},
          {"lastStage", lastStage}};
}

// This program again with `arguments`, its standard output read whole.
std::optional<std::string> runSelf(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void printSteps(const json& mode) {
  const json& cold = mode["coldSteps"];
  const json& warm = mode["lastWarmSteps"];
  std::printf("step   cold s   warm s  warm cpu s  (sys)  minor faults  major faults\n");
  for (size_t i = 0; i < warm.size(); ++i) {
    const json& w = warm[i];
    std::printf("%4zu %8.3f %8.3f %11.2f %6.2f %13ld %13ld\n", i, i < cold.size() ? cold[i]["s"].get<double>() : 0.0,
                w["s"].get<double>(), w["cpu"].get<double>(), w["sys"].get<double>(), w["minorFaults"].get<long>(),
                w["majorFaults"].get<long>());
  }
}

void printModes(const std::vector<json>& modes) {
  const json& first = modes.front();
  std::printf("threads %d, %s, %lld steps (%g iterations)\n", first["threads"].get<int>(),
              first["precision"].get<std::string>().c_str(), first["steps"].get<long long>(),
              first["iterations"].get<double>());
  std::printf("%-24s", "");
  for (const json& m : modes) std::printf("%14s", m["lowMemory"].get<bool>() ? "low-memory" : "normal");
  std::printf("\n");
  const auto row = [&](const char* label, const char* key, const char* format) {
    std::printf("%-24s", label);
    for (const json& m : modes) std::printf(format, m[key].get<double>());
    std::printf("\n");
  };
  row("text guidance s", "textGuidance", "%14.3f");
  row("UNet build s", "unetBuild", "%14.3f");
  row("UNet step s", "unetStep", "%14.3f");
  row("scheduler + sampler s", "samplerStep", "%14.3f");
  row("decode (with build) s", "decode", "%14.3f");
  row("upscale 512x512 s", "upscale", "%14.3f");
  row("predicted s", "predicted", "%14.3f");
  row("warm (median of 3) s", "warm", "%14.3f");
  std::printf("%-24s", "  over predicted");
  for (const json& m : modes)
    std::printf("%12.1f %%", (m["warm"].get<double>() / m["predicted"].get<double>() - 1) * 100);
  std::printf("\n");
  row("cold s", "cold", "%14.3f");
  std::printf("%-24s", "  cold - warm s");
  for (const json& m : modes) std::printf("%14.3f", m["cold"].get<double>() - m["warm"].get<double>());
  std::printf("\n");
  std::printf("%-24s", "  steps after the first");
  for (const json& m : modes) {
    std::vector<double> later;
    const json& warm = m["lastWarmSteps"];
    for (size_t i = 1; i < warm.size(); ++i) later.push_back(warm[i]["s"].get<double>());
    std::printf("%12.1f %%", (median(later) / m["unetStep"].get<double>() - 1) * 100);
  }
  std::printf("  (median step over the UNet step)\n");
  row("peak RSS MiB", "peakRssMiB", "%14.0f");
  std::printf("%-24s", "longest main-actor ms");
  for (const json& m : modes) std::printf("%14.1f", m["longestMainActorJob"].get<double>() * 1000);
  std::printf("\n");
  for (const json& m : modes) {
    const json& r = m["residentAfterCold"];
    std::printf("%s, after the cold run: %.0f MiB anonymous (packed weights %.0f, arena %.0f, scratch %.0f), %.0f MiB "
                "of files\n",
                m["lowMemory"].get<bool>() ? "low-memory" : "normal", r["anonymousMiB"].get<double>(),
                r["packedWeightsMiB"].get<double>(), r["arenaMiB"].get<double>(), r["scratchMiB"].get<double>(),
                r["fileMiB"].get<double>());
    if (!m["upscaleNote"].get<std::string>().empty())
      std::printf("  upscale: none, %s\n", m["upscaleNote"].get<std::string>().c_str());
    std::printf("  last stage: %s\n", m["lastStage"].get<std::string>().c_str());
  }
  for (const json& m : modes) {
    if (!m["lowMemory"].get<bool>() && modes.size() > 1) continue;
    std::printf("%s steps (from the report before each; the first holds what the loop builds first):\n",
                m["lowMemory"].get<bool>() ? "low-memory" : "normal");
    printSteps(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model, resources;
  int64_t steps = 28;
  std::string mode = "normal";
  bool json = false;
  // Handed to each mode's own process by --mode both.
  std::vector<std::string> passed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool value = i + 1 < argc;
    if (value && (arg == "--model" || arg == "--steps" || arg == "--threads" || arg == "--precision" ||
                  arg == "--resources"))
      passed.insert(passed.end(), {argv[i], argv[i + 1]});
    if (arg == "--model" && value) model = argv[++i];
    else if (arg == "--steps" && value) steps = std::atoll(argv[++i]);
    else if (arg == "--threads" && value) ::setenv("TAVIK_THREADS", argv[++i], 1);
    else if (arg == "--precision" && value) ::setenv("TAVIK_PRECISION", argv[++i], 1);
    else if (arg == "--resources" && value) resources = argv[++i];
    else if (arg == "--mode" && value) mode = argv[++i];
    else if (arg == "--low-memory") mode = "low-memory";
    else if (arg == "--json") json = true;
    else return usage();
  }
  if (model.empty() || steps < 1 || steps > 1000) return usage();
  if (mode != "normal" && mode != "low-memory" && mode != "both") return usage();
  if (!platform::hasModelMarker(model)) {
    std::cerr << "bench-pipeline: no model in " << model.string() << "\n";
    return 1;
  }
  std::vector<nlohmann::json> modes;
  if (mode == "both") {
    for (const char* each : {"low-memory", "normal"}) {
      std::vector<std::string> arguments = passed;
      arguments.insert(arguments.end(), {"--mode", each, "--json"});
      const std::optional<std::string> out = runSelf(arguments);
      if (!out) {
        std::cerr << "bench-pipeline: the " << each << " run failed\n";
        return 1;
      }
      modes.push_back(nlohmann::json::parse(*out));
    }
  } else {
    modes.push_back(measureMode(model, resources, steps, mode == "low-memory"));
  }
  if (json) std::cout << (modes.size() == 1 ? modes.front() : nlohmann::json(modes)).dump(1) << "\n";
  else printModes(modes);
  return 0;
}
