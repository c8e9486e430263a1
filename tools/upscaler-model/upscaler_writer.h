#pragma once
// Writes a super-resolution model folder: one float16 file per convolution weight and bias, then
// "model.json" last, so a folder with a description always has its weights.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "graphs/super_resolution_model.h"

namespace tavik::upscalermodel {

// Values by weight key ("<layer>.weight" as [filters, in, k, k], "<layer>.bias" as [filters]).
using Weights = std::map<std::string, std::vector<float>>;

// Throws std::runtime_error when a convolution's weights are missing or the folder cannot be
// written.
void writeUpscalerModel(const std::filesystem::path& folder, const graphs::SuperResolutionModel& model,
                        const Weights& weights);

// The model resource's file name inside an application's resource folder.
inline constexpr const char* kUpscalerResourceName = "RealEsrgan.mlmodelc";

}  // namespace tavik::upscalermodel
