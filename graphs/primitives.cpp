/*
 * Builds the layer primitives on an engine graph. Each primitive checks its input's rank, loads
 * its parameters by layer key through loadWeights in the shape it expects, and adds its
 * operations. linear reuses conv2d as a 1x1 convolution after reshaping. The two normalizations
 * share one epsilon and pass the engine means and variances they compute themselves.
 */
#include "graphs/primitives.h"


namespace tavik::graphs {

using engine::Shape;
using engine::Tensor;

namespace {

constexpr float kNormEpsilon = 1e-5f;
constexpr int64_t kGroups = 32;

// Returns if the rank is one of those listed; otherwise it throws an EngineError naming the caller
// and the shape.
void requireRank(const Tensor& x, std::initializer_list<int> ranks, const char* what) {
  for (int r : ranks)
    if (x.rank() == r) return;
  throw engine::EngineError(std::string(what) + ": input of unexpected rank, shape " +
                            engine::shapeString(x.shape()));
}

// Up- and downsampling both go through here, so they share one sampling convention.
Tensor resize(engine::Graph& graph, Tensor x, int64_t height, int64_t width) {
  return graph.resizeNearest(x, height, width, /*centerResult=*/true, /*alignCorners=*/false);
}

}  // namespace

Tensor conv2d(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
              int64_t outChannels, int kernelSize, int stride, bool bias) {
  requireRank(x, {4}, "conv2d");
  const int64_t in = x.shape()[3];
  Tensor weights = loadWeights(graph, model, name + ".weight",
                               {outChannels, in, kernelSize, kernelSize});
  // Padding of k / 2 keeps the spatial size for odd kernels at stride 1. For example, k = 3 pads 1
  // on each side; at stride 2 a side of H becomes (H - 1) / 2 + 1.
  const int pad = kernelSize / 2;
  engine::Convolution2DDescriptor descriptor;
  descriptor.strideX = descriptor.strideY = stride;
  descriptor.dilationX = descriptor.dilationY = 1;
  descriptor.groups = 1;
  descriptor.paddingLeft = descriptor.paddingRight = pad;
  descriptor.paddingTop = descriptor.paddingBottom = pad;
  Tensor y = graph.convolution2D(x, weights, descriptor);
  if (bias) y = graph.addition(y, loadWeights(graph, model, name + ".bias", {1, 1, 1, outChannels}));
  return y;
}

Tensor linear(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
              int64_t outFeatures, bool bias) {
  requireRank(x, {2, 3}, "linear");
  const Shape& s = x.shape();
  if (x.rank() == 2) {
    // The channel axis must be last, where conv2d reads the input channels. For example, [2, 768]
    // becomes [2, 1, 1, 768], then [2, 1, 1, out], then [2, out].
    Tensor y = conv2d(graph, model, graph.reshape(x, {s[0], 1, 1, s[1]}), name, outFeatures, 1, 1, bias);
    return graph.reshape(y, {s[0], outFeatures});
  }
  // A sequence [N, T, C] is laid out as a single row of T pixels, so every token gets the same 1x1
  // weights.
  Tensor y = conv2d(graph, model, graph.reshape(x, {s[0], 1, s[1], s[2]}), name, outFeatures, 1, 1, bias);
  return graph.reshape(y, {s[0], s[1], outFeatures});
}

Tensor layerNorm(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  requireRank(x, {3}, "layerNorm");
  const int64_t channels = x.shape()[2];
  Tensor gamma = loadWeights(graph, model, name + ".weight", {1, 1, channels});
  Tensor beta = loadWeights(graph, model, name + ".bias", {1, 1, channels});
  // Reducing over axis 2 only gives one mean and one variance per token.
  Tensor mean = graph.mean(x, {2});
  Tensor variance = graph.variance(x, {2});
  Tensor y = graph.normalization(x, mean, variance, gamma, beta, kNormEpsilon);
  return graph.reshape(y, x.shape());
}

Tensor groupNorm(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  requireRank(x, {3, 4}, "groupNorm");
  const Shape entry = x.shape();
  // A sequence gets a height axis of 1 so both ranks share the 4-D path; entry keeps the original
  // shape for the final reshape.
  Tensor h = x.rank() == 3 ? graph.expandDims(x, 1) : x;
  const Shape s = h.shape();
  const int64_t channels = s[3];
  if (channels % kGroups != 0)
    throw engine::EngineError("groupNorm: " + std::to_string(channels) +
                              " channels do not split into 32 groups, shape " +
                              engine::shapeString(entry));
  const int64_t perGroup = channels / kGroups;
  Tensor gamma = loadWeights(graph, model, name + ".weight", {1, 1, 1, kGroups, perGroup});
  Tensor beta = loadWeights(graph, model, name + ".bias", {1, 1, 1, kGroups, perGroup});
  // Consecutive channels form each group's last axis. For example, 320 channels become 32 groups
  // of 10.
  h = graph.reshape(h, {s[0], s[1], s[2], kGroups, perGroup});
  // Reducing over height, width and the within-group axis leaves one mean and one variance per
  // image and per group.
  Tensor mean = graph.mean(h, {1, 2, 4});
  Tensor variance = graph.variance(h, {1, 2, 4});
  Tensor y = graph.normalization(h, mean, variance, gamma, beta, kNormEpsilon);
  return graph.reshape(y, entry);
}

Tensor upsampleNearest(engine::Graph& graph, Tensor x, int factor) {
  requireRank(x, {4}, "upsampleNearest");
  int64_t height, width;
  // The products are checked so a side times the factor cannot wrap before it reaches the engine.
  if (__builtin_mul_overflow(x.shape()[1], factor, &height) || __builtin_mul_overflow(x.shape()[2], factor, &width))
    throw engine::EngineError("upsampleNearest: " + engine::shapeString(x.shape()) + " times " +
                              std::to_string(factor) + " does not fit in 64 bits");
  return resize(graph, x, height, width);
}

Tensor downsampleNearest(engine::Graph& graph, Tensor x, int factor) {
  requireRank(x, {4}, "downsampleNearest");
  // Integer division floors an odd side; for example, a 65-pixel side downsampled by 2 becomes 32.
  return resize(graph, x, x.shape()[1] / factor, x.shape()[2] / factor);
}

}  // namespace tavik::graphs
