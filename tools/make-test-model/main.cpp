// make-test-model --out DIR [--seed N] [--merges FILE] [--threads N]
// make-test-model --list
// Writes a complete model folder with deterministic synthetic weights for tests and benchmarks.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/model-folder/model_writer.h"
#include "tools/model-folder/weight_inventory.h"
#include "tools/option-parser/option_parser.h"

namespace {

namespace fs = std::filesystem;
using namespace tavik::modelfolder;

int usage() {
  std::cerr << "usage: make-test-model --out DIR [--seed N] [--merges FILE] [--threads N]\n"
               "       make-test-model --list\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // options starts with seed 1 and 0 threads (one per core); the parser overwrites these fields in
  // place.
  WriteOptions options;
  // The checkout carries the real merges file; --merges picks another.
  options.mergesFile = fs::path(TAVIK_CLIP_DATA_DIR) / kMergesName;
  // --list prints the inventory and returns before anything is written, so it needs no --out.
  bool list = false;
  tavik::tools::OptionParser parser;
  parser.text("--out", options.folder)
      .value("--seed", [&](const std::string& value) {
        options.seed = std::strtoull(value.c_str(), nullptr, 10);
        return true;
      })
      .text("--merges", options.mergesFile)
      .count("--threads", options.threads)
      .flag("--list", list);
  // A parse failure, or a missing --out outside --list, exits with 2, apart from the 1 used for
  // build and write failures.
  if (!parser.parse(argc, argv)) return usage();
  if (!list && options.folder.empty()) return usage();

  try {
    // The timer starts before the inventory is built, so the printed seconds include building
    // every network as well as writing.
    const auto start = std::chrono::steady_clock::now();
    const std::vector<WeightFile> files = weightInventory();
    // This check also runs for --list. Any other count means the builders read a different set of
    // files than a complete folder has, and nothing is written.
    if (files.size() != kWeightFileCount) {
      std::cerr << "make-test-model: the networks read " << files.size() << " weight files; a complete model folder has "
                << kWeightFileCount << "\n";
      return 1;
    }
    if (list) {
      // Prints one tab-separated line per file (name, shape, data type and first reading network)
      // in first-read order.
      for (const WeightFile& f : files)
        std::cout << f.fileName << '\t' << tavik::engine::shapeString(f.shape) << '\t'
                  << tavik::engine::dataTypeName(f.type) << '\t' << f.network << '\n';
      return 0;
    }
    const WriteSummary summary = writeModelFolder(files, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // GiB divides by 1 << 30; for example, 2147483648 bytes prints as 2.00.
    std::printf("make-test-model: %zu weight files, %.2f GiB, seed %llu, %.1f s -> %s\n", summary.files,
                double(summary.bytes) / double(1 << 30), static_cast<unsigned long long>(options.seed), seconds,
                options.folder.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make-test-model: " << e.what() << "\n";
    return 1;
  }
}
