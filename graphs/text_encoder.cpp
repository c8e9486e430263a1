/*
 * Builds the CLIP text encoder into a graph. Token ids are looked up in an embedding table and
 * position embeddings are added; twelve pre-norm transformer layers then run in order, and a final
 * layer norm ends it. Every weight key is the name passed in plus fixed suffixes, and tensors stay
 * [N, T, 768] from the embeddings to the output.
 */
#include "graphs/text_encoder.h"

#include "graphs/activations.h"
#include "graphs/primitives.h"

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

namespace {

constexpr int64_t kVocabulary = 49408;
constexpr int64_t kPositions = 77;
constexpr int64_t kWidth = 768;
constexpr int kLayers = 12;
constexpr int64_t kHeads = 12;
constexpr int64_t kHeadSize = 64;
constexpr int64_t kMlpWidth = 3072;

}  // namespace

Tensor textEncoder(engine::Graph& graph, const Path& model, Tensor tokens, const std::string& name) {
  Tensor h = clipEmbeddings(graph, model, tokens, name + ".embeddings");
  h = clipEncoder(graph, model, h, name + ".encoder");
  return layerNorm(graph, model, h, name + ".final_layer_norm");
}

Tensor clipEmbeddings(engine::Graph& graph, const Path& model, Tensor tokens, const std::string& name) {
  Tensor table = loadWeights(graph, model, name + ".token_embedding.weight", {1, kVocabulary, kWidth});
  Tensor positions = loadWeights(graph, model, name + ".position_embedding.weight", {1, kPositions, kWidth});
  // Every prompt's tokens in one row, so the lookup reads the one table as it is rather than a
  // copy of it per prompt.
  const int64_t n = tokens.shape()[0], t = tokens.shape()[1];
  // Each of the n*t ids is repeated across the 768 columns, so the gather along axis 1 copies that
  // id's whole table row; two prompts of 77 tokens give 154 rows, reshaped back to [2, 77, 768].
  Tensor indices = graph.reshape(tokens, {1, n * t, 1});
  indices = graph.broadcast(indices, {1, n * t, kWidth});
  Tensor h = graph.reshape(graph.gatherAlongAxis(1, table, indices), {n, t, kWidth});
  return graph.addition(h, positions);
}

Tensor clipEncoder(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  for (int i = 0; i < kLayers; ++i)
    x = clipEncoderLayer(graph, model, x, name + ".layers." + std::to_string(i));
  return x;
}

Tensor clipEncoderLayer(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  Tensor a = clipSelfAttention(graph, model, layerNorm(graph, model, x, name + ".layer_norm1"),
                               name + ".self_attn");
  Tensor h = graph.addition(a, x);
  Tensor f = linear(graph, model, layerNorm(graph, model, h, name + ".layer_norm2"),
                    name + ".mlp.fc1", kMlpWidth, true);
  Tensor o = linear(graph, model, gelu(graph, f), name + ".mlp.fc2", kWidth, true);
  return graph.addition(o, h);
}

Tensor clipSelfAttention(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  const int64_t n = x.shape()[0], t = x.shape()[1];
  auto heads = [&](const char* suffix) {
    Tensor p = linear(graph, model, x, name + suffix, kWidth, true);
    // [N, T, 768] becomes [N, 12, T, 64], since 12 heads of 64 make up the 768 width.
    return graph.transpose(graph.reshape(p, {n, t, kHeads, kHeadSize}), 1, 2);
  };
  Tensor q = heads(".q_proj");
  Tensor k = heads(".k_proj");
  Tensor v = heads(".v_proj");
  k = graph.transpose(k, 2, 3);
  Tensor scores = graph.matrixMultiplication(q, k);
  // Scaled after the product (not q or k before it).
  scores = graph.multiplication(scores, graph.constant(0.125, DataType::Float16));
  // The mask's key is whole, not under the name; sized for 77 tokens, it is added to the [N, 12,
  // T, T] scores of every prompt and head before the softmax over the keys on axis 3.
  Tensor mask = loadWeights(graph, model, "causal_mask", {1, 1, kPositions, kPositions});
  scores = graph.addition(scores, mask);
  Tensor p = graph.softMax(scores, 3);
  Tensor o = graph.matrixMultiplication(p, v);
  o = graph.reshape(graph.transpose(o, 1, 2), {n, t, kWidth});
  return linear(graph, model, o, name + ".out_proj", kWidth, true);
}

}  // namespace tavik::graphs
