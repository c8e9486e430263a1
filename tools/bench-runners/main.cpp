// bench-runners --model DIR [--threads N] [--precision bf16|f32] [--json] [--runs N] [--rebuilds N]
//               [--rows text-guidance,scheduler,diffuser,unet-guided,unet,unet-slow-pair,decode,encode,rebuild]
// Times the pipeline's runners at the pipeline's shapes (64x64 latent, 512x512 picture) in one
// process. "unet" is bench-networks' batch-2 evaluation, timed alternately with the guided run
// so their ratio is measured under the same conditions. "rebuild" drops and builds the UNet and
// the text guidance again, as the low-memory mode does for every picture, and reports the peak
// resident memory after the first build and after the last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/device.h"
#include "graphs/diffusion_math.h"
#include "pipeline/decoder.h"
#include "pipeline/diffuser.h"
#include "pipeline/encoder.h"
#include "pipeline/scheduler.h"
#include "pipeline/text_guidance.h"
#include "pipeline/unet.h"
#include "tools/bench-networks/bench_inputs.h"
#include "tools/bench-networks/process_memory.h"
#include "tools/bench-networks/runner_flops.h"
#include "tools/bench-networks/yardstick.h"
#include "tools/option-parser/option_parser.h"

namespace {

using namespace tavik;
using engine::DataType;
using engine::Shape;
using engine::TensorData;
using Clock = std::chrono::steady_clock;

// This is the default --rows value and appears in the usage text; each name selects one block of
// main below.
const char* kAllRows = "text-guidance,scheduler,diffuser,unet-guided,unet,unet-slow-pair,decode,encode,rebuild";

int usage() {
  std::cerr << "usage: bench-runners --model DIR [--threads N] [--precision bf16|f32] [--json] [--runs N] "
               "[--rebuilds N] [--rows " << kAllRows << "]\n";
  // Bad arguments exit with status 2, which is distinct from status 1 for a failure while
  // measuring.
  return 2;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timedMs(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return msSince(start);
}

// For an even count this takes the upper middle value, not the mean of the two middle values; an
// empty list gives 0.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0.0 : times[times.size() / 2];
}

// After a warm-up, `runs` timed runs (0: as many as fit in about ten seconds, 3 to 15) of each
// item, the items taking turns so that they share the machine's conditions.
std::vector<double> alternatingMedians(const std::vector<std::function<void()>>& items, int runs) {
  // One untimed pass over all items serves both as warm-up and as the estimate used to choose the
  // run count.
  double warm = 0.0;
  for (const auto& item : items) warm += timedMs(item);
  // With runs at 0, the count is ten seconds divided by the warm-up total, clamped to 3..15: 400
  // ms gives 15, 2500 ms gives 4, and 5000 ms gives 3.
  if (runs <= 0) runs = int(std::clamp(10000.0 / std::max(warm, 1.0), 3.0, 15.0));
  std::vector<std::vector<double>> times(items.size());
  // Runs are interleaved item by item, so a slowdown of the machine lands on every item rather
  // than on just one.
  for (int r = 0; r < runs; ++r)
    for (size_t i = 0; i < items.size(); ++i) times[i].push_back(timedMs(items[i]));
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(median(std::move(t)));
  return medians;
}

// A single item goes through the same warm-up and run-count rule.
double medianMs(const std::function<void()>& work, int runs) { return alternatingMedians({work}, runs)[0]; }

// One printed line of results; a flops of 0 means unknown and prints a rate of 0.
struct Row {
  std::string name;
  double compileSeconds = 0.0;  // building the runner (its graphs and executables)
  double ms = 0.0;              // median of one run
  double flops = 0.0;
  // Set only for decode and encode, which time graph building and compiling separately from
  // measure's build step.
  std::optional<double> buildMs = std::nullopt;  // the graph build and compile inside a run
  double peakMiB = 0.0;
  // Set only by the rebuild row, as the peak after its first build and before any later rebuilds.
  std::optional<double> firstPeakMiB = std::nullopt;
};

}  // namespace

int main(int argc, char** argv) {
  std::string model, precisionName, rows = kAllRows;
  int threads = 0, runs = 0, rebuilds = 10;
  bool json = false;
  tools::OptionParser parser;
  parser.text("--model", model)
      .choice("--precision", {"bf16", "f32"}, precisionName)
      .count("--threads", threads)
      .count("--runs", runs)
      .count("--rebuilds", rebuilds)
      .text("--rows", rows)
      .flag("--json", json);
  if (!parser.parse(argc, argv)) return usage();
  // Values below 1 become 1, which the rebuild row reads as its first run only.
  rebuilds = std::max(1, rebuilds);
  if (model.empty()) return usage();
  std::set<std::string> wanted;
  {
    std::stringstream list(rows);
    // Names are split on commas and matched exactly; unknown names select nothing and are not
    // reported.
    for (std::string name; std::getline(list, name, ',');) wanted.insert(name);
  }
  auto want = [&](const char* name) { return wanted.count(name) > 0; };

  try {
    // This device, built with defaults, only supplies the precision used when --precision is not
    // given.
    const engine::Device probe;
    const engine::ComputePrecision precision =
        precisionName.empty() ? probe.precision()
                              : (precisionName == "bf16" ? engine::ComputePrecision::BFloat16
                                                         : engine::ComputePrecision::Float32);
    // The rows run on this device, and the thread count they report is read back with
    // threadCount() rather than taken from --threads.
    engine::Device device(threads, precision);
    engine::CommandQueue queue(device);
    const std::string precisionText = precision == engine::ComputePrecision::BFloat16 ? "bf16" : "f32";
    // The yardstick is measured once, before any row, with 20 runs at the device's thread count
    // and precision; each row's rate is divided by this rate.
    const bench::YardstickResult yardstick = bench::measureYardstick(precision, device.threadCount(), 20);

    auto print = [&](const Row& r) {
      // Dividing flops by 1e9 gives GFLOP and dividing ms by 1e3 gives seconds; rows without a
      // flop count, such as scheduler, print 0.
      const double gflops = r.flops > 0 && r.ms > 0 ? r.flops / 1e9 / (r.ms / 1e3) : 0.0;
      if (json) {
        nlohmann::json line = {{"network", r.name},
                               {"precision", precisionText},
                               {"threads", device.threadCount()},
                               {"compile_s", r.compileSeconds},
                               {"ms", r.ms},
                               {"gflops", gflops},
                               {"yardstick_ratio", gflops / yardstick.gflops},
                               {"peak_rss_mib", r.peakMiB}};
        if (r.buildMs) line["build_ms"] = *r.buildMs;
        if (r.firstPeakMiB) line["first_peak_rss_mib"] = *r.firstPeakMiB;
        std::cout << line.dump() << std::endl;
      } else {
        // build ms is rounded to the nearest whole number and left blank for rows that do not set
        // it.
        std::printf("| %-14s | %-4s | %2d | %9.2f | %10.3f | %8s | %8.1f | %5.2f | %8.0f |", r.name.c_str(),
                    precisionText.c_str(), device.threadCount(), r.compileSeconds, r.ms,
                    r.buildMs ? std::to_string(int(*r.buildMs + 0.5)).c_str() : "", gflops, gflops / yardstick.gflops,
                    r.peakMiB);
        if (r.firstPeakMiB) std::printf(" first build: peak %.0f MiB", *r.firstPeakMiB);
        std::printf("\n");
        std::fflush(stdout);
      }
    };
    if (!json) {
      std::printf("| row            | prec | th | compile s |         ms | build ms |  GFLOP/s | x ystk | peak MiB |\n"
                  "|---|---|---|---|---|---|---|---|---|\n");
    }

    // These are the pipeline's shapes: one 64 x 64 latent with 4 channels, a 512 x 512 x 4 picture
    // and one 77 x 768 context row.
    const Shape latent = {1, 64, 64, 4}, picture = {512, 512, 4}, contextRow = {1, 77, 768};
    const TensorData x = bench::normalHalves(device, latent, 6);
    const TensorData temb = bench::normalHalves(device, {1, 320}, 7);
    const TensorData uncond = bench::normalHalves(device, contextRow, 8);
    const TensorData cond = bench::normalHalves(device, contextRow, 9);
    // This is a batch-2 context of its own, used by unet's plain run, which takes both contexts in
    // one tensor.
    const TensorData both = bench::normalHalves(device, {2, 77, 768}, 10);
    const TensorData etaUncond = bench::normalHalves(device, latent, 11);
    const TensorData etaCond = bench::normalHalves(device, latent, 12);
    const float guidanceValue = 7.5f;
    const TensorData guidance(device, std::as_bytes(std::span(&guidanceValue, 1)), {1}, DataType::Float32);
    // A full-strength start from 28 steps: the encoder's longest noising.
    const pipeline::Scheduler schedule(false, model, device, 28);

    // The peak is reset before the build, so peak_rss_mib covers the build and every timed run.
    // The return of resetPeakResident is ignored, so where the reset is refused the value is the
    // process's peak.
    auto measure = [&](Row r, const std::function<void()>& build, const std::function<void()>& runOnce) {
      bench::resetPeakResident();
      r.compileSeconds = timedMs(build) / 1e3;
      r.ms = medianMs(runOnce, runs);
      r.peakMiB = bench::peakResidentMiB();
      print(r);
    };

    if (want("text-guidance")) {
      std::unique_ptr<pipeline::TextGuidance> guidanceRunner;
      // The initializer is evaluated before measure is entered, so the flop-counting build happens
      // before the peak reset.
      measure({.name = "text-guidance", .flops = bench::textGuidanceFlops(model)},
              [&] { guidanceRunner = std::make_unique<pipeline::TextGuidance>(device, model, false); },
              [&] { guidanceRunner->run(queue, "a photograph of an astronaut riding a horse", "blurry, low quality"); });
    }
    if (want("scheduler")) {
      std::unique_ptr<pipeline::Scheduler> scheduler;
      measure({.name = "scheduler"}, [&] { scheduler = std::make_unique<pipeline::Scheduler>(false, model, device, 28); },
              [&] { scheduler->run(queue, 981); });
    }
    if (want("diffuser")) {
      std::unique_ptr<pipeline::Diffuser> diffuser;
      measure({.name = "diffuser"}, [&] { diffuser = std::make_unique<pipeline::Diffuser>(false, model, device, latent); },
              [&] { diffuser->run(queue, x, 981, 35, etaUncond, etaCond, guidance); });
    }
    // The two UNet rows share one build, so they print the same compile time, flop count and peak;
    // only their run times differ.
    if (want("unet-guided") || want("unet")) {
      bench::resetPeakResident();
      std::unique_ptr<pipeline::UNet> unet;
      const double compileSeconds =
          timedMs([&] { unet = std::make_unique<pipeline::UNet>(device, model, latent, false, false); }) / 1e3;
      // The flops are counted after the reset, so the placeholder build falls inside this peak,
      // unlike rows that go through measure.
      const double flops = bench::unetFlops(model, latent, false);
      const std::vector<double> ms =
          alternatingMedians({[&] { unet->runGuided(queue, x, uncond, cond, temb); },
                              [&] { unet->run(queue, x, both, temb); }},
                             runs);
      const double peak = bench::peakResidentMiB();
      if (want("unet-guided")) print({.name = "unet-guided", .compileSeconds = compileSeconds, .ms = ms[0], .flops = flops, .peakMiB = peak});
      if (want("unet")) print({.name = "unet", .compileSeconds = compileSeconds, .ms = ms[1], .flops = flops, .peakMiB = peak});
      // Printed only in table output; a ratio below 1 means the guided step is faster than the
      // batch-2 evaluation.
      if (!json) std::printf("guided step / batch-2 evaluation: %.3f\n", ms[0] / ms[1]);
    }
    if (want("unet-slow-pair")) {
      std::unique_ptr<pipeline::UNet> slow;
      // The count is twice one slow UNet's count, since each timed run evaluates the UNet twice,
      // once per context.
      measure({.name = "unet-slow-pair", .flops = 2 * bench::unetFlops(model, latent, true)},
              [&] { slow = std::make_unique<pipeline::UNet>(device, model, latent, true, false); },
              [&] {
                slow->run(queue, x, uncond, temb);
                slow->run(queue, x, cond, temb);
              });
    }
    if (want("decode")) {
      const pipeline::Decoder decoder{false, latent, model, &device};
      // The graph build and compile are timed on their own, at least three times; measure then
      // gets an empty build, so compile_s is near 0 for this row.
      const double buildMs = medianMs(
          [&] {
            pipeline::StageGraph stage = decoder.buildGraph();
            pipeline::compileStage(stage, device, {}, "bench-runners", "decoder");
          },
          std::max(runs, 3));
      measure({.name = "decode", .flops = bench::stageFlops([&] { return decoder.buildGraph(); }), .buildMs = buildMs},
              [] {}, [&] { decoder.run(queue, x); });
    }
    if (want("encode")) {
      // The encoder is given the number of time steps in the 28-step schedule and seed 42.
      const pipeline::Encoder encoder{&device, model, picture, latent, {int64_t(schedule.timeSteps().size())}, 42,
                                      false};
      const TensorData image = bench::randomPicture(device, picture);
      const TensorData timeSteps = schedule.timeStepsData();
      // A strength of 1.0 picks the start index of a full-strength noising.
      const int64_t start = schedule.startIndex(1.0f);
      const double buildMs = medianMs(
          [&] {
            pipeline::StageGraph stage = encoder.buildGraph(false);
            pipeline::compileStage(stage, device, {}, "bench-runners", "encoder");
          },
          std::max(runs, 3));
      measure({.name = "encode", .flops = bench::stageFlops([&] { return encoder.buildGraph(false); }), .buildMs = buildMs},
              [] {}, [&] { encoder.run(queue, image, start, timeSteps); });
    }
    if (want("rebuild")) {
      // As the low-memory mode: the text guidance, then the UNet, each dropped after its use.
      auto once = [&] {
        {
          // The enclosing braces drop the text guidance before the UNet is built, so the two are
          // never held at the same time.
          const pipeline::TextGuidance guidanceRunner(device, model, false);
          guidanceRunner.run(queue, "a photograph of an astronaut riding a horse", "blurry");
        }
        const pipeline::UNet slow(device, model, latent, true, false);
        slow.run(queue, x, uncond, temb);
      };
      bench::resetPeakResident();
      Row r{.name = "rebuild"};
      // The first run is timed and its peak read before the rest run, so first_peak_rss_mib shows
      // one build and peak_rss_mib shows all of them.
      std::vector<double> times = {timedMs(once)};
      r.firstPeakMiB = bench::peakResidentMiB();
      for (int i = 1; i < rebuilds; ++i) times.push_back(timedMs(once));
      r.ms = median(times);
      // No flop count is set, so this row's rate and ratio print as 0.
      r.peakMiB = bench::peakResidentMiB();
      print(r);
    }
    return 0;
  } catch (const std::exception& e) {
    // Any exception from a build or run ends the program with status 1, and rows already printed
    // remain printed.
    std::cerr << "bench-runners: " << e.what() << "\n";
    return 1;
  }
}
