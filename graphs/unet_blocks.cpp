/*
 * Builds the UNet's residual and attention blocks as graph operations on channel-last tensors.
 * resBlock mixes a projected time embedding into two norm, activation and convolution steps.
 * spatialTransformer flattens the map to tokens and runs basicTransformerBlock, whose
 * self-attention, cross-attention and feed-forward each add back their input. crossAttention
 * serves both attentions, and sliced changes only how it evaluates its heads.
 */
#include "graphs/unet_blocks.h"

#include <cmath>
#include <vector>

#include "graphs/activations.h"
#include "graphs/primitives.h"

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

namespace {

constexpr int64_t kHeads = 8;

}  // namespace

Tensor resBlock(engine::Graph& graph, const Path& model, Tensor x, Tensor emb, const std::string& name,
                int64_t inChannels, int64_t outChannels) {
  Tensor h = silu(graph, groupNorm(graph, model, x, name + ".in_layers.0"));
  h = conv2d(graph, model, h, name + ".in_layers.2", outChannels, 3, 1, true);
  Tensor e = linear(graph, model, silu(graph, emb), name + ".emb_layers.1", outChannels, true);
  // [1, out] becomes [1, 1, 1, out], so the addition spreads one embedding row over every batch
  // row and pixel.
  e = graph.expandDims(graph.expandDims(e, 1), 2);
  h = graph.addition(h, e);
  h = silu(graph, groupNorm(graph, model, h, name + ".out_layers.0"));
  h = conv2d(graph, model, h, name + ".out_layers.3", outChannels, 3, 1, true);
  // Only differing counts read a 1x1 skip_connection conv: 2560 in and 1280 out needs it, while
  // 320 to 320 adds x as it is.
  Tensor shortcut = inChannels == outChannels
                        ? x
                        : conv2d(graph, model, x, name + ".skip_connection", outChannels, 1, 1, true);
  return graph.addition(h, shortcut);
}

Tensor spatialTransformer(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
                          Tensor context, bool sliced) {
  const int64_t n = x.shape()[0], height = x.shape()[1], width = x.shape()[2], c = x.shape()[3];
  Tensor h = groupNorm(graph, model, x, name + ".norm");
  h = conv2d(graph, model, h, name + ".proj_in", c, 1, 1, true);
  // Each pixel becomes a token, so a 64 x 64 map with 320 channels is [N, 4096, 320].
  h = graph.reshape(h, {n, height * width, c});
  h = basicTransformerBlock(graph, model, h, name + ".transformer_blocks.0", context, sliced);
  h = graph.reshape(h, {n, height, width, c});
  h = conv2d(graph, model, h, name + ".proj_out", c, 1, 1, true);
  return graph.addition(h, x);
}

Tensor basicTransformerBlock(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
                             Tensor context, bool sliced) {
  Tensor h1 = crossAttention(graph, model, layerNorm(graph, model, x, name + ".norm1"),
                             name + ".attn1", std::nullopt, sliced);
  h1 = graph.addition(h1, x);
  Tensor h2 = crossAttention(graph, model, layerNorm(graph, model, h1, name + ".norm2"),
                             name + ".attn2", context, sliced);
  h2 = graph.addition(h2, h1);
  Tensor f = feedForward(graph, model, layerNorm(graph, model, h2, name + ".norm3"), name + ".ff.net");
  return graph.addition(f, h2);
}

Tensor crossAttention(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
                      std::optional<Tensor> context, bool sliced) {
  const int64_t c = x.shape()[2];
  // c must be a multiple of kHeads for the reshapes to fit; c = 320 gives heads of 40 and a scale
  // of 1/sqrt(40).
  const int64_t d = c / kHeads;
  const Tensor source = context ? *context : x;
  Tensor q = linear(graph, model, x, name + ".to_q", c, false);
  Tensor k = linear(graph, model, source, name + ".to_k", c, false);
  Tensor v = linear(graph, model, source, name + ".to_v", c, false);
  // The context's batch must equal x's, since k and v are reshaped with x's n.
  const int64_t n = x.shape()[0], t = x.shape()[1], s = source.shape()[1];
  q = graph.transpose(graph.reshape(q, {n, t, kHeads, d}), 1, 2);
  // k ends as [N, 8, d, S], so its product with q [N, 8, T, d] gives scores [N, 8, T, S], and the
  // softmax on axis 3 runs over the keys.
  k = graph.transpose(graph.transpose(graph.reshape(k, {n, s, kHeads, d}), 1, 2), 2, 3);
  // The keys carry the scale, before the score product.
  k = graph.multiplication(k, graph.constant(1.0 / std::sqrt(static_cast<double>(d)), DataType::Float16));
  v = graph.transpose(graph.reshape(v, {n, s, kHeads, d}), 1, 2);
  Tensor o;
  if (!sliced) {
    Tensor p = graph.softMax(graph.matrixMultiplication(q, k), 3);
    o = graph.transpose(graph.matrixMultiplication(p, v), 1, 2);
  } else {
    std::vector<Tensor> heads;
    for (int64_t j = 0; j < kHeads; ++j) {
      // Each slice takes one head, starting at j with length 1, so each score tensor is [N, 1, T,
      // S].
      Tensor qj = graph.slice(q, 1, j, 1);
      Tensor kj = graph.slice(k, 1, j, 1);
      Tensor vj = graph.slice(v, 1, j, 1);
      Tensor p = graph.softMax(graph.matrixMultiplication(qj, kj), 3);
      heads.push_back(graph.transpose(graph.matrixMultiplication(p, vj), 1, 2));
    }
    // Concatenating the [N, T, 1, d] heads on axis 2 gives [N, T, 8, d], the same layout as the
    // unsliced branch.
    o = graph.concat(heads, 2);
  }
  o = graph.reshape(o, x.shape());
  return linear(graph, model, o, name + ".to_out.0", c, true);
}

Tensor feedForward(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  const int64_t c = x.shape()[2];
  Tensor p = linear(graph, model, x, name + ".0.proj", 8 * c, true);
  // For c = 320 the projection is 2560 wide: columns 0-1279 are the value and 1280-2559 the gate.
  Tensor value = graph.slice(p, 2, 0, 4 * c);
  Tensor gate = graph.slice(p, 2, 4 * c, 4 * c);
  Tensor y = graph.multiplication(value, gelu(graph, gate));
  return linear(graph, model, y, name + ".2", c, true);
}

}  // namespace tavik::graphs
