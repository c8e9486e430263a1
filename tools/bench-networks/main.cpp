// bench-networks --model DIR [--networks text,unet,unet-sliced,decoder,encoder,together]
//                [--precision bf16|f32] [--threads N] [--runs N] [--executor optimised|reference] [--json]
// Times the networks at the pipeline's shapes in one process, next to oneDNN's own matrix product.
// "together" holds the text encoder, UNet and decoder ready at once, as the pipeline does, and
// reports the process's peak resident memory during a UNet evaluation.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/device.h"
#include "engine/half.h"
#include "engine/kernels/conversion.h"
#include "engine/kernels/scratch.h"
#include "engine/compiler/shared_arena.h"
#include "tools/bench-networks/flop_count.h"
#include "tools/bench-networks/process_memory.h"
#include "tools/bench-networks/yardstick.h"
#include "tools/check-goldens/network_runs.h"

namespace {

using namespace tavik;
using engine::DataType;
using engine::Shape;
using engine::TensorData;

int usage() {
  std::cerr << "usage: bench-networks --model DIR [--networks text,unet,unet-sliced,decoder,encoder,together] "
               "[--precision bf16|f32] [--threads N] [--runs N] [--executor optimised|reference] [--json]\n";
  return 2;
}

// Deterministic inputs of about the size the pipeline feeds.
TensorData normalHalves(engine::Device& device, const Shape& shape, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<uint16_t> halves(size_t(engine::elementCount(shape)));
  for (auto& h : halves) h = engine::floatToHalf(normal(random));
  return TensorData(device, std::as_bytes(std::span(halves)), shape, DataType::Float16);
}

TensorData tokenRows(engine::Device& device) {
  std::vector<int32_t> tokens(2 * 77, 49407);
  std::mt19937 random(3);
  for (int row = 0; row < 2; ++row) {
    tokens[size_t(row * 77)] = 49406;
    for (int t = 1; t < (row == 0 ? 7 : 24); ++t) tokens[size_t(row * 77 + t)] = int32_t(random() % 49406);
  }
  return TensorData(device, std::as_bytes(std::span(tokens)), {2, 77}, DataType::Int32);
}

TensorData randomPicture(engine::Device& device, const Shape& shape) {
  std::mt19937 random(4);
  std::vector<uint8_t> bytes(size_t(engine::elementCount(shape)));
  for (auto& b : bytes) b = uint8_t(random());
  return TensorData(device, std::as_bytes(std::span(bytes)), shape, DataType::UInt8);
}

// One network ready to run: its compiled graphs live as long as the closure.
struct Prepared {
  std::function<void()> runOnce;
  double flops = 0.0;
  double compileSeconds = 0.0;
};

double flopsOf(const netruns::CompiledGraph& compiled) {
  return bench::graphFlops(compiled.graph, compiled.targets);
}

Prepared prepare(const std::string& network, engine::Device& device, engine::CommandQueue& queue,
                 const netruns::Path& model, const engine::CompileOptions& options) {
  const Shape latent = {1, 64, 64, 4};
  Prepared p;
  auto single = [&](netruns::CompiledGraph compiled, std::vector<TensorData> inputs) {
    auto shared = std::make_shared<netruns::CompiledGraph>(std::move(compiled));
    p.flops = flopsOf(*shared);
    p.compileSeconds = shared->compileSeconds;
    p.runOnce = [shared, inputs = std::move(inputs), &queue] { shared->run(queue, inputs); };
  };
  if (network == "text") {
    single(netruns::compileTextEncoder(device, model, options), {tokenRows(device)});
  } else if (network == "decoder") {
    single(netruns::compileDecoder(device, model, latent, options), {normalHalves(device, latent, 5)});
  } else if (network == "encoder") {
    const Shape picture = {512, 512, 4};
    single(netruns::compileEncoder(device, model, picture, options), {randomPicture(device, picture)});
  } else if (network == "unet" || network == "unet-sliced") {
    const bool slow = network == "unet-sliced";
    const int64_t batch = slow ? 1 : 2;
    auto pieces = std::make_shared<netruns::UNetPieces>(device, model, latent, batch, slow, options);
    p.flops = flopsOf(pieces->head()) + flopsOf(pieces->body()) + flopsOf(pieces->tail());
    p.compileSeconds = pieces->compileSeconds();
    TensorData x = normalHalves(device, latent, 6);
    TensorData temb = normalHalves(device, {1, 320}, 7);
    TensorData context = normalHalves(device, {batch, 77, 768}, 8);
    p.runOnce = [pieces, x, temb, context, &queue] { pieces->run(queue, x, temb, context); };
  } else {
    throw std::invalid_argument("unknown network " + network);
  }
  return p;
}

// At least three timed runs after a warm-up; more while they fit in about ten seconds.
double medianMs(const std::function<void()>& runOnce, int runs) {
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    runOnce();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const double warm = timed();
  if (runs <= 0) runs = int(std::clamp(10000.0 / std::max(warm, 1.0), 3.0, 15.0));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(timed());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Row {
  std::string network;
  double compileSeconds = 0.0, ms = 0.0, gflop = 0.0, gflops = 0.0, ratio = 0.0, peakMiB = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string model, networks = "text,unet,unet-sliced,decoder,encoder,together", precisionName;
  int threads = 0, runs = 0;
  bool json = false;
  engine::CompileOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--model") {
      model = value;
    } else if (arg == "--networks") {
      networks = value;
    } else if (arg == "--precision" && (value == "bf16" || value == "f32")) {
      precisionName = value;
    } else if (arg == "--threads") {
      threads = std::atoi(value.c_str());
    } else if (arg == "--runs") {
      runs = std::atoi(value.c_str());
    } else if (arg == "--executor" && (value == "optimised" || value == "reference")) {
      options.executor = value == "reference" ? engine::Executor::Reference : engine::Executor::Optimised;
    } else {
      return usage();
    }
  }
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
    const bench::YardstickResult yardstick = bench::measureYardstick(device->precision(), threadCount, 20);
    rows.push_back({"yardstick", 0.0, yardstick.ms, bench::kYardstickFlops / 1e9, yardstick.gflops, 1.0,
                    bench::peakResidentMiB()});

    auto print = [&](const Row& r) {
      if (json) {
        const nlohmann::json line = {{"network", r.network},        {"precision", precision},
                                     {"threads", threadCount},      {"compile_s", r.compileSeconds},
                                     {"ms", r.ms},                  {"gflops", r.gflops},
                                     {"yardstick_ratio", r.ratio},  {"peak_rss_mib", r.peakMiB}};
        std::cout << line.dump() << std::endl;
      } else {
        std::printf("| %-11s | %-4s | %2d | %7.2f | %10.1f | %8.1f | %8.1f | %5.2f | %7.0f |\n", r.network.c_str(),
                    precision.c_str(), threadCount, r.compileSeconds, r.ms, r.gflop, r.gflops, r.ratio, r.peakMiB);
        std::fflush(stdout);
      }
    };
    if (!json) {
      std::printf("| network     | prec | th | compile s |         ms |    GFLOP |  GFLOP/s | x ystk | peak MiB |\n"
                  "|---|---|---|---|---|---|---|---|---|\n");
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
          ready.back().runOnce();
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
        r.ms = medianMs(p.runOnce, runs);
        r.gflop = p.flops / 1e9;
      }
      r.gflops = r.gflop / (r.ms / 1e3);
      r.ratio = r.gflops / yardstick.gflops;
      r.peakMiB = bench::peakResidentMiB();
      rows.push_back(r);
      print(r);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench-networks: " << e.what() << "\n";
    return 1;
  }
}
