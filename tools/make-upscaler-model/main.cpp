// make-upscaler-model --out DIR [--seed N] [--identity]
// Writes a small super-resolution model folder for tests: a seeded random x4 network that uses
// every kind of layer, or with --identity one nearest x4 layer.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tools/option-parser/option_parser.h"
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
  tavik::tools::OptionParser parser;
  parser.text("--out", out)
      .value("--seed", [&](const std::string& value) {
        seed = std::strtoull(value.c_str(), nullptr, 10);
        return true;
      })
      .flag("--identity", identity);
  if (!parser.parse(argc, argv)) return usage();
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
