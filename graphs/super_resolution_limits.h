#pragma once
// Whole-model bounds on a super-resolution description. They lie far above any real network
// (the shipped one has 63 layers, at most 10 inputs to one and 640 channels; the largest ESRGAN
// would have about 1,100 layers) and keep every size computed from a description, in the
// builder, the engine and oneDNN, in range.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "engine/types.h"
#include "graphs/super_resolution_model.h"

namespace tavik::graphs {

inline constexpr size_t kMaxSuperResolutionLayers = 10'000;
inline constexpr size_t kMaxLayerInputs = 256;
inline constexpr int64_t kMaxLayerChannels = int64_t{1} << 16;
// Of either side of the picture, after any layer.
inline constexpr int64_t kMaxEnlargement = 16;
// Values of one layer's result [1, H, W, C]: what the engine's convolutions take.
inline constexpr int64_t kMaxLayerValues = std::numeric_limits<int32_t>::max();

struct LayerExtent {
  int64_t channels = 0;
  int64_t enlargement = 1;  // each side's size over the input's (at most; convolutions trim)
};

// Each layer's extent by name, the input's included. A layer past one of the bounds above (its
// values counted from the model's own input size where it has one), or whose inputs are not
// defined before it, is a SuperResolutionModelError naming it.
std::map<std::string, LayerExtent> superResolutionExtents(const SuperResolutionModel& model);

// A layer's result of `shape` past kMaxLayerValues is a SuperResolutionModelError naming it.
void checkLayerValues(const SuperResolutionLayer& layer, const engine::Shape& shape);

}  // namespace tavik::graphs
