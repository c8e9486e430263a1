#pragma once
// Reads a TF.js layers model (model.json with its topology and weights manifest, and the weight
// shards beside it) as a super-resolution model description and its weights.

#include <filesystem>
#include <stdexcept>

#include "graphs/super_resolution_model.h"
#include "tools/upscaler-model/upscaler_writer.h"

namespace tavik::upscalermodel {

struct ConvertedUpscaler {
  graphs::SuperResolutionModel model;
  Weights weights;
};

// A layers model this converter cannot turn into a description, with the reason.
class TfjsModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Conv2D (stride 1, "same" padding with an odd kernel or "valid", linear or ReLU activation),
// Activation (ReLU), Add, Concatenate (channels), UpSampling2D (nearest, equal factors) and the
// MultiplyBeta and PixelShuffle layers of the ESRGAN family; float32 weights. The scale is the
// enlargement the layers make; the value ranges are the caller's.
ConvertedUpscaler readTfjsLayersModel(const std::filesystem::path& folder, graphs::ValueRange inputRange,
                                      graphs::ValueRange outputRange);

}  // namespace tavik::upscalermodel
