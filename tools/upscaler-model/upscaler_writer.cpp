/*
 * Writes a model folder from a description and its weights. The old description is removed first.
 * Each convolution's weight, and its bias when it has one, is then written as a float16 file at
 * the path weightFilePath gives. The description is written last, so an interrupted write leaves
 * no description naming absent weights.
 */
#include "tools/upscaler-model/upscaler_writer.h"

#include <span>
#include <stdexcept>

#include "engine/half.h"
#include "graphs/weight_store.h"
#include "tools/model-folder/model_writer.h"

namespace tavik::upscalermodel {
namespace {

void writeHalfFile(const std::filesystem::path& file, const std::vector<float>& values) {
  // Each float is converted to float16, and the raw bytes of the halves are written, two bytes per
  // value.
  std::vector<uint16_t> half(values.size());
  engine::floatToHalf(values.data(), half.data(), values.size());
  modelfolder::writeFileBytes(file, std::as_bytes(std::span(half)));
}

}  // namespace

void writeUpscalerModel(const std::filesystem::path& folder, const graphs::SuperResolutionModel& model,
                        const Weights& weights) {
  std::error_code error;
  // An existing folder is not an error here.
  std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
  // A folder being rewritten must not describe weights that are not there yet.
  std::filesystem::remove(folder / graphs::kSuperResolutionDescription, error);
  // Only the convolution weights the model names are written; other entries in weights are
  // ignored.
  for (const graphs::SuperResolutionLayer& layer : model.layers) {
    if (layer.op != graphs::SuperResolutionOp::Conv2D) continue;
    for (const char* part : {".weight", ".bias"}) {
      if (std::string(part) == ".bias" && !layer.bias) continue;
      const std::string key = layer.name + part;
      auto found = weights.find(key);
      if (found == weights.end()) throw std::runtime_error("no values for " + key);
      writeHalfFile(graphs::weightFilePath(folder, key, false), found->second);
    }
  }
  const std::string json = graphs::superResolutionModelJson(model);
  modelfolder::writeFileBytes(folder / graphs::kSuperResolutionDescription, std::as_bytes(std::span(json)));
}

}  // namespace tavik::upscalermodel
