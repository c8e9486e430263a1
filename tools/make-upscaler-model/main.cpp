// make-upscaler-model --out DIR [--seed N] [--identity]
// Writes a small super-resolution model folder for tests: a seeded random x4 network that uses
// every kind of layer, or with --identity one nearest x4 layer.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tools/upscaler-model/sample_upscalers.h"

namespace {

int usage() {
  std::cerr << "usage: make-upscaler-model --out DIR [--seed N] [--identity]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out;
  uint64_t seed = 1;
  bool identity = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--identity") {
      identity = true;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  try {
    using namespace tavik::upscalermodel;
    const ConvertedUpscaler model = identity ? identityUpscaler() : seededUpscaler(seed);
    writeUpscalerModel(out, model.model, model.weights);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make-upscaler-model: " << e.what() << "\n";
    return 1;
  }
}
