#pragma once
// The layer primitives every network is assembled from. Each reads its float16 parameters
// (layer key + ".weight" / ".bias") through the weight store and adds its operations.
// Tensors are NHWC; sequences [N, T, C].

#include <cstdint>
#include <string>

#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// Weights [out, in, k, k] (OIHW), padding k / 2 on every side, dilation 1, one group; bias
// [1, 1, 1, out] added to the result when set.
engine::Tensor conv2d(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name,
                      int64_t outChannels, int kernelSize, int stride, bool bias);
// A 1x1 convolution over [N, C] (as [N, 1, 1, C]) or [N, T, C] (as [N, 1, T, C]).
engine::Tensor linear(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name,
                      int64_t outFeatures, bool bias);
// Over the channels of [N, T, C]; gamma and beta [1, 1, C]; epsilon 1e-5.
engine::Tensor layerNorm(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);
// 32 groups of consecutive channels over [N, H, W, C] or [N, T, C]; gamma and beta
// [1, 1, 1, 32, C / 32]; epsilon 1e-5. The result has the input's shape.
engine::Tensor groupNorm(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);
// Nearest resize by an integer factor (centre-aligned, corners not aligned).
engine::Tensor upsampleNearest(engine::Graph&, engine::Tensor x, int factor);
engine::Tensor downsampleNearest(engine::Graph&, engine::Tensor x, int factor);

}  // namespace tavik::graphs
