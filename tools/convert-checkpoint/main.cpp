// convert-checkpoint --checkpoint FILE.safetensors --out DIR [--merges FILE] [--threads N]
// Writes a model folder from a Stable Diffusion v1 checkpoint in the safetensors format.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tools/convert-checkpoint/checkpoint_conversion.h"
#include "tools/option-parser/option_parser.h"

namespace {

int usage() {
  std::cerr << "usage: convert-checkpoint --checkpoint FILE.safetensors --out DIR [--merges FILE] [--threads N]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  tavik::checkpoint::ConversionOptions options;
  // The checkout carries the merges file; --merges picks another.
  options.mergesFile = fs::path(TAVIK_CLIP_DATA_DIR) / tavik::modelfolder::kMergesName;
  tavik::tools::OptionParser parser;
  parser.text("--checkpoint", options.checkpoint)
      .text("--out", options.folder)
      .text("--merges", options.mergesFile)
      .count("--threads", options.threads);
  if (!parser.parse(argc, argv)) return usage();
  if (options.checkpoint.empty() || options.folder.empty()) return usage();
  // Past a file-size limit a write then fails with EFBIG, which is reported, instead of the signal
  // ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    const auto start = std::chrono::steady_clock::now();
    const auto summary = tavik::checkpoint::convertCheckpoint(tavik::modelfolder::weightInventory(), options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("convert-checkpoint: %zu weight files, %.2f GiB, %.1f s -> %s\n", summary.files,
                double(summary.bytes) / double(1 << 30), seconds, options.folder.c_str());
    if (summary.skipped > 0)
      std::printf("convert-checkpoint: skipped %zu checkpoint tensors the model folder does not use\n", summary.skipped);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "convert-checkpoint: " << e.what() << "\n";
    return 1;
  }
}
