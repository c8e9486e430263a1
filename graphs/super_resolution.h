#pragma once
// Builds the super-resolution network a model folder describes (graphs/super_resolution_model.h)
// on an engine graph.

#include "engine/graph.h"
#include "graphs/super_resolution_model.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// x: float16 [1, H, W, channels] in the model's input range; the result is float16
// [1, scale x H, scale x W, channels] in its output range. Weight files are read as the layers
// need them (a missing or short one is a WeightFileError); a description whose layers do not fit
// together, or whose result is not that shape, is a SuperResolutionModelError.
engine::Tensor superResolution(engine::Graph& graph, const Path& folder, const SuperResolutionModel& model,
                               engine::Tensor x);

// Picture bytes to picture bytes: uint8 RGBA [1, H, W, 4] (alpha ignored) to the enlarged uint8
// RGBA [1, scale x H, scale x W, 4] with alpha 255. Needs a three-channel model.
engine::Tensor superResolutionImage(engine::Graph& graph, const Path& folder, const SuperResolutionModel& model,
                                    engine::Tensor rgba);

}  // namespace tavik::graphs
