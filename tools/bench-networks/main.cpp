// bench-networks --model DIR [--networks text,unet,unet-sliced,decoder,encoder,together]
//                [--precision bf16|f32] [--threads N] [--runs N] [--executor optimised|reference] [--json]
// Times the networks at the pipeline's shapes in one process, next to oneDNN's own matrix product.
// Each network runs through the pipeline's runner (the decoder and the encoder on their runner's
// graph compiled once, so that compiling is timed apart from running).
// "together" holds the text encoder, UNet and decoder ready at once, as the pipeline does, and
// reports the process's peak resident memory during a UNet evaluation. "first ms" is the first evaluation
// after compiling, "ms" the median of the ones after it; "x ystk" its rate against the yardstick
// sampled just before and just after that network (the faster of the two).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compiler/shared_arena.h"
#include "engine/device.h"
#include "engine/kernels/conversion.h"
#include "engine/kernels/scratch.h"
#include "graphs/diffusion_math.h"
#include "pipeline/decoder.h"
#include "pipeline/encoder.h"
#include "pipeline/text_guidance.h"
#include "pipeline/unet.h"
#include "tools/bench-networks/bench_inputs.h"
#include "tools/bench-networks/flop_count.h"
#include "tools/bench-networks/process_memory.h"
#include "tools/bench-networks/runner_flops.h"
#include "tools/bench-networks/yardstick.h"
#include "tools/option-parser/option_parser.h"

namespace {

using namespace tavik;
using engine::DataType;
using engine::Shape;
using engine::TensorData;
using bench::normalHalves;
using bench::randomPicture;
using bench::tokenRows;

int usage() {
  std::cerr << "usage: bench-networks --model DIR [--networks text,unet,unet-sliced,decoder,encoder,together] "
               "[--precision bf16|f32] [--threads N] [--runs N] [--executor optimised|reference] [--json]\n";
  return 2;
}

// One network ready to run: its runner or executable lives as long as the closure.
struct Prepared {
  std::function<void()> runOnce;
  double flops = 0.0;
  double compileSeconds = 0.0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A runner's graph compiled once, run with inputs in the graph's input order.
Prepared compiled(pipeline::StageGraph stage, engine::Device& device, engine::CommandQueue& queue,
                  const engine::CompileOptions& options, std::vector<TensorData> inputs,
                  std::chrono::steady_clock::time_point start) {
  Prepared p;
  p.flops = bench::graphFlops(stage.graph, stage.targets);
  auto executable = std::make_shared<engine::Executable>(
      pipeline::compileStage(stage, device, options, "bench-networks", "compile"));
  p.compileSeconds = secondsSince(start);
  std::vector<TensorData> ordered;
  for (const engine::Tensor& feed : executable->feedTensors())
    for (size_t i = 0; i < stage.inputs.size(); ++i)
      if (stage.inputs[i] == feed) ordered.push_back(inputs[i]);
  p.runOnce = [executable, ordered = std::move(ordered), &queue] { executable->run(queue, ordered); };
  return p;
}

Prepared prepare(const std::string& network, engine::Device& device, engine::CommandQueue& queue,
                 const pipeline::Path& model, const engine::CompileOptions& options) {
  const Shape latent = {1, 64, 64, 4};
  const auto start = std::chrono::steady_clock::now();
  if (network == "text") {
    auto guidance = std::make_shared<pipeline::TextGuidance>(device, model, false, options);
    Prepared p;
    p.compileSeconds = secondsSince(start);
    p.flops = bench::textGuidanceFlops(model);
    p.runOnce = [guidance, tokens = tokenRows(device), &queue] { guidance->runTokens(queue, tokens); };
    return p;
  }
  if (network == "decoder") {
    const pipeline::Decoder decoder{false, latent, model, &device, options};
    return compiled(decoder.buildGraph(), device, queue, options, {normalHalves(device, latent, 5)}, start);
  }
  if (network == "encoder") {
    const Shape picture = {512, 512, 4};
    const pipeline::Encoder encoder{&device, model, picture, latent, {50}, 9, false, options};
    std::vector<int32_t> steps(50);
    for (size_t i = 0; i < steps.size(); ++i) steps[i] = int32_t(1 + 20 * i);
    return compiled(encoder.buildGraph(false), device, queue, options,
                    {randomPicture(device, picture), graphs::makeInt32TensorData(device, 25),
                     TensorData(device, std::as_bytes(std::span(steps)), {50}, DataType::Int32)},
                    start);
  }
  if (network == "unet" || network == "unet-sliced") {
    const bool slow = network == "unet-sliced";
    auto unet = std::make_shared<pipeline::UNet>(device, model, latent, slow, false, options);
    Prepared p;
    p.compileSeconds = secondsSince(start);
    p.flops = bench::unetFlops(model, latent, slow);
    TensorData x = normalHalves(device, latent, 6);
    TensorData temb = normalHalves(device, {1, 320}, 7);
    TensorData context = normalHalves(device, unet->contextShape(), 8);
    p.runOnce = [unet, x, temb, context, &queue] { unet->run(queue, x, context, temb); };
    return p;
  }
  throw std::invalid_argument("unknown network " + network);
}

double timedMs(const std::function<void()>& runOnce) {
  const auto start = std::chrono::steady_clock::now();
  runOnce();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// At least three timed runs after a warm-up; more while they fit in about ten seconds. `warm` is
// the warm-up's time (the first run after compiling, where that is the warm-up).
double medianMs(const std::function<void()>& runOnce, int runs, double* warmMs = nullptr) {
  auto timed = [&] { return timedMs(runOnce); };
  const double warm = timed();
  if (warmMs) *warmMs = warm;
  if (runs <= 0) runs = int(std::clamp(10000.0 / std::max(warm, 1.0), 3.0, 15.0));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(timed());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Row {
  std::string network;
  double compileSeconds = 0.0, firstMs = 0.0, ms = 0.0, gflop = 0.0, gflops = 0.0, ratio = 0.0, peakMiB = 0.0;
  double yardstickGflops = 0.0;  // the yardstick `ratio` is taken against
};

}  // namespace

int main(int argc, char** argv) {
  std::string model, networks = "text,unet,unet-sliced,decoder,encoder,together", precisionName;
  int threads = 0, runs = 0;
  bool json = false;
  engine::CompileOptions options;
  std::string executor;
  tools::OptionParser parser;
  parser.text("--model", model)
      .text("--networks", networks)
      .choice("--precision", {"bf16", "f32"}, precisionName)
      .count("--threads", threads)
      .count("--runs", runs)
      .choice("--executor", {"optimised", "reference"}, executor)
      .flag("--json", json);
  if (!parser.parse(argc, argv)) return usage();
  if (!executor.empty())
    options.executor = executor == "reference" ? engine::Executor::Reference : engine::Executor::Optimised;
  if (model.empty()) return usage();

  try {
    std::unique_ptr<engine::Device> device;
    if (precisionName.empty()) {
      device = threads > 0 ? std::make_unique<engine::Device>(threads, engine::Device().precision())
                           : std::make_unique<engine::Device>();
    } else {
      device = std::make_unique<engine::Device>(threads, precisionName == "bf16" ? engine::ComputePrecision::BFloat16
                                                                                 : engine::ComputePrecision::Float32);
    }
    const bool bf16 = device->precision() == engine::ComputePrecision::BFloat16;
    const std::string precision = bf16 ? "bf16" : "f32";
    const int threadCount = device->threadCount();
    engine::CommandQueue queue(*device);

    std::vector<Row> rows;
    bench::resetPeakResident();
    // Each network's ratio is taken against the yardstick sampled just before and just after it, at
    // the faster of the two: a shared machine's passing slowdowns then cannot make a ratio look better.
    // Its operands are freed between samplings so that they do not count in a network's peak.
    auto sampleYardstick = [&] { return bench::Yardstick(device->precision(), threadCount).sampleMs(30); };
    std::vector<double> yardstickBefore = sampleYardstick();
    const bench::YardstickResult yardstick = bench::yardstickOf(yardstickBefore);
    rows.push_back({"yardstick", 0.0, yardstick.ms, yardstick.ms, bench::kYardstickFlops / 1e9, yardstick.gflops, 1.0,
                    bench::peakResidentMiB(), yardstick.gflops});

    auto print = [&](const Row& r) {
      if (json) {
        const nlohmann::json line = {{"network", r.network},        {"precision", precision},
                                     {"threads", threadCount},      {"compile_s", r.compileSeconds},
                                     {"first_ms", r.firstMs},       {"ms", r.ms},                  {"gflops", r.gflops},
                                     {"yardstick_ratio", r.ratio},  {"yardstick_gflops", r.yardstickGflops},
                                     {"peak_rss_mib", r.peakMiB}};
        std::cout << line.dump() << std::endl;
      } else {
        std::printf("| %-11s | %-4s | %2d | %7.2f | %10.1f | %10.1f | %8.1f | %8.1f | %5.2f | %7.0f |\n",
                    r.network.c_str(), precision.c_str(), threadCount, r.compileSeconds, r.firstMs, r.ms, r.gflop, r.gflops, r.ratio, r.peakMiB);
        std::fflush(stdout);
      }
    };
    if (!json) {
      std::printf("| network     | prec | th | compile s |   first ms |         ms |    GFLOP |  GFLOP/s | x ystk | peak MiB |\n"
                  "|---|---|---|---|---|---|---|---|---|---|\n");
    }
    print(rows.back());

    std::stringstream list(networks);
    for (std::string network; std::getline(list, network, ',');) {
      bench::resetPeakResident();
      Row r;
      r.network = network;
      if (network == "together") {
        // Compile time and FLOPs of all three; milliseconds and peak of one UNet evaluation
        // while the other two stand ready (each has run once, so its memory is all in place).
        std::vector<Prepared> ready;
        for (const char* part : {"text", "unet", "decoder"}) {
          ready.push_back(prepare(part, *device, queue, model, options));
          r.compileSeconds += ready.back().compileSeconds;
          const double first = timedMs(ready.back().runOnce);
          if (ready.size() == 2) r.firstMs = first;
        }
        const double compilePeak = bench::peakResidentMiB();
        bench::resetPeakResident();
        const bench::Resident before = bench::residentNow();
        std::fprintf(stderr,
                     "together: peak %.0f MiB while compiling; ready: %.0f MiB anonymous (packed weights %.0f MiB, "
                     "arena %.0f MiB, scratch %.0f MiB), %.0f MiB of files\n",
                     compilePeak, before.anonymousMiB, engine::kernels::packedConstantBytes() / 1048576.0,
                     device->sharedArena()->capacity() / 1048576.0, engine::kernels::scratchBytes() / 1048576.0, before.fileMiB);
        r.ms = medianMs(ready[1].runOnce, runs);
        r.gflop = ready[1].flops / 1e9;
      } else {
        Prepared p = prepare(network, *device, queue, model, options);
        r.compileSeconds = p.compileSeconds;
        r.ms = medianMs(p.runOnce, runs, &r.firstMs);
        r.gflop = p.flops / 1e9;
      }
      r.gflops = r.gflop / (r.ms / 1e3);
      r.peakMiB = bench::peakResidentMiB();
      std::vector<double> yardstickAfter = sampleYardstick();
      r.yardstickGflops =
          std::max(bench::yardstickOf(yardstickBefore).gflops, bench::yardstickOf(yardstickAfter).gflops);
      r.ratio = r.gflops / r.yardstickGflops;
      yardstickBefore = std::move(yardstickAfter);
      rows.push_back(r);
      print(r);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench-networks: " << e.what() << "\n";
    return 1;
  }
}
