// Building the tables from the real merges file, and encoding the prompts a generation encodes.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "tokeniser/tokeniser.h"

namespace {

using tavik::tokeniser::Tokeniser;

// TAVIK_CLIP_DATA_DIR must be defined at build time as a string literal.
const std::filesystem::path kModel = std::filesystem::path(TAVIK_CLIP_DATA_DIR);

// The fixed negative words and the words added unless nudity is allowed.
constexpr const char* kNegativeText =
    "lowres, bad anatomy, bad hands, text, error, missing fingers, extra digit, fewer digits, cropped, "
    "worst quality, low quality, normal quality, jpeg artifacts, signature, watermark, username, blurry, "
    "artist name, bad eyes, distorted limbs, missing arm, extra arm, missing leg, extra leg, missing "
    "foot, extra foot, blurry face, bad face, missing eye, extra eye, extra hand, missing hand, ";
constexpr const char* kPositiveText =
    "masterpiece, best quality, high definition, good anatomy, a photo of a cat sitting on a red "
    "sofa by the window, soft light";

// Each iteration constructs a new Tokeniser from kModel, so the time covers its whole
// construction; DoNotOptimize on its address keeps the construction from being removed.
void BM_BuildTables(benchmark::State& state) {
  for (auto _ : state) {
    Tokeniser tokeniser(kModel);
    benchmark::DoNotOptimize(&tokeniser);
  }
}
BENCHMARK(BM_BuildTables)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state, const char* prompt) {
  // The function-local static is built once, on the first call, outside any timed loop, and all
  // three captures share it.
  static const Tokeniser tokeniser(kModel);
  for (auto _ : state) benchmark::DoNotOptimize(tokeniser.encode(prompt));
}
BENCHMARK_CAPTURE(BM_Encode, negative_text, kNegativeText)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, positive_text, kPositiveText)->Unit(benchmark::kMicrosecond);
// The empty prompt measures the fixed cost of one encode call.
BENCHMARK_CAPTURE(BM_Encode, empty, "")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
