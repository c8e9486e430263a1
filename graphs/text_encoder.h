#pragma once
// The CLIP text transformer: two rows of 77 token ids to two contexts of [77, 768].

#include <string>

#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// tokens int32 [2, 77], prefix P; float16 [2, 77, 768].
engine::Tensor textEncoder(engine::Graph&, const Path& model, engine::Tensor tokens, const std::string& name);
// Token and position embeddings under P + ".embeddings".
engine::Tensor clipEmbeddings(engine::Graph&, const Path& model, engine::Tensor tokens, const std::string& name);
// The 12 layers under P + ".encoder".
engine::Tensor clipEncoder(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);
// One pre-norm layer (causal self-attention, then the GELU MLP), each with its residual.
engine::Tensor clipEncoderLayer(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);
// 12-head causal self-attention of an already normalised [N, T, 768].
engine::Tensor clipSelfAttention(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);

}  // namespace tavik::graphs
