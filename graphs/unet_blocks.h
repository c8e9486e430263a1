#pragma once
// The blocks the UNet pieces are assembled from. `sliced` (the low-memory flag) makes the
// attention compute its eight heads one after the other; nothing else depends on it.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// x [N, H, W, in], emb [1, 1280] (one row, added to every row of x); [N, H, W, out].
engine::Tensor resBlock(engine::Graph&, const Path& model, engine::Tensor x, engine::Tensor emb,
                        const std::string& name, int64_t inChannels, int64_t outChannels);
// x [N, H, W, C], context [N, 77, 768]; x's shape.
engine::Tensor spatialTransformer(engine::Graph&, const Path& model, engine::Tensor x,
                                  const std::string& name, engine::Tensor context, bool sliced);
// Self-attention, cross-attention on the context, GEGLU feed-forward; x [N, T, C].
engine::Tensor basicTransformerBlock(engine::Graph&, const Path& model, engine::Tensor x,
                                     const std::string& name, engine::Tensor context, bool sliced);
// Eight-head attention of x [N, T, C] on the context [N, S, width], or on itself without one.
engine::Tensor crossAttention(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name,
                              std::optional<engine::Tensor> context, bool sliced);
// GEGLU: the first half of the 8C projection is the value, the second the gate.
engine::Tensor feedForward(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);

}  // namespace tavik::graphs
