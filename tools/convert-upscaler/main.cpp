// convert-upscaler --tfjs DIR --out DIR [--input-range LOW HIGH] [--output-range LOW HIGH]
// Turns a TF.js layers super-resolution model (DIR/model.json and its weight shards) into a
// super-resolution model folder. The value ranges default to 0..255 in and out.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tools/upscaler-model/tfjs_layers.h"
#include "tools/upscaler-model/upscaler_writer.h"

namespace {

int usage() {
  std::cerr << "usage: convert-upscaler --tfjs DIR --out DIR [--input-range LOW HIGH] [--output-range LOW HIGH]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path tfjs, out;
  tavik::graphs::ValueRange inputRange{0.0, 255.0}, outputRange{0.0, 255.0};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tfjs" && i + 1 < argc) {
      tfjs = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if ((arg == "--input-range" || arg == "--output-range") && i + 2 < argc) {
      tavik::graphs::ValueRange& range = arg == "--input-range" ? inputRange : outputRange;
      range.low = std::strtod(argv[++i], nullptr);
      range.high = std::strtod(argv[++i], nullptr);
    } else {
      return usage();
    }
  }
  if (tfjs.empty() || out.empty()) return usage();
  try {
    const auto converted = tavik::upscalermodel::readTfjsLayersModel(tfjs, inputRange, outputRange);
    tavik::upscalermodel::writeUpscalerModel(out, converted.model, converted.weights);
    std::cout << "convert-upscaler: " << converted.model.layers.size() << " layers, x" << converted.model.scale
              << " -> " << out.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "convert-upscaler: " << e.what() << "\n";
    return 1;
  }
}
