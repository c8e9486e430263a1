/*
 * Builds two small super-resolution models in code for tests. The identity one is a single nearest
 * x4 layer with no weights. The seeded one chains every kind of layer and fills each convolution's
 * weight and bias from a generator seeded with the caller's value, so one seed always gives the
 * same weights.
 */
#include "tools/upscaler-model/sample_upscalers.h"

#include <cmath>
#include <random>

namespace tavik::upscalermodel {
namespace {

using graphs::SuperResolutionLayer;
using graphs::SuperResolutionOp;

SuperResolutionLayer layer(std::string name, SuperResolutionOp op, std::vector<std::string> inputs) {
  SuperResolutionLayer l;
  l.name = std::move(name);
  l.op = op;
  l.inputs = std::move(inputs);
  return l;
}

// Padding of kernel / 2 keeps the picture's size for odd kernels: 3 gives 1, and 1 gives 0.
SuperResolutionLayer conv(std::string name, std::string input, int64_t filters, int kernel) {
  SuperResolutionLayer l = layer(std::move(name), SuperResolutionOp::Conv2D, {std::move(input)});
  l.filters = filters;
  l.kernel = kernel;
  l.padding = kernel / 2;
  l.bias = true;
  return l;
}

}  // namespace

ConvertedUpscaler identityUpscaler() {
  ConvertedUpscaler result;
  SuperResolutionLayer up = layer("enlarge", SuperResolutionOp::UpsampleNearest, {"input"});
  up.factor = 4;
  result.model.layers = {up};
  result.model.output = "enlarge";
  return result;
}

ConvertedUpscaler seededUpscaler(uint64_t seed) {
  ConvertedUpscaler result;
  graphs::SuperResolutionModel& m = result.model;
  m.inputRange = m.outputRange = {0.0, 1.0};
  SuperResolutionLayer scaled = layer("scaled", SuperResolutionOp::Multiply, {"sum"});
  scaled.value = 0.5;
  SuperResolutionLayer shuffle = layer("shuffle", SuperResolutionOp::PixelShuffle, {"mix"});
  shuffle.factor = 2;
  SuperResolutionLayer up = layer("up", SuperResolutionOp::UpsampleNearest, {"shuffle"});
  up.factor = 2;
  // Channel trace: first and second give 8, joined gives 8 + 8 = 16, mix gives 48, the x2 shuffle
  // gives 48 / 4 = 12 at twice the size, up doubles the size again for x4 in all, and last gives
  // 3.
  m.layers = {conv("first", "input", 8, 3),
              layer("first_relu", SuperResolutionOp::Relu, {"first"}),
              conv("second", "first_relu", 8, 3),
              layer("sum", SuperResolutionOp::Add, {"second", "first"}),
              scaled,
              layer("joined", SuperResolutionOp::Concat, {"scaled", "first_relu"}),
              conv("mix", "joined", 48, 1),
              shuffle,
              up,
              conv("last", "up", 3, 3)};
  m.output = "last";

  std::mt19937_64 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  int64_t in = m.channels;
  for (const SuperResolutionLayer& l : m.layers) {
    if (l.op != SuperResolutionOp::Conv2D) continue;
    // Channels into each convolution, as the layers above make them.
    const int64_t channels = l.name == "first" ? in : l.name == "second" ? 8 : l.name == "mix" ? 16 : 12;
    const int64_t fanIn = channels * l.kernel * l.kernel;
    std::vector<float>& w = result.weights[l.name + ".weight"];
    w.resize(size_t(l.filters * fanIn));
    // Dividing by the square root of the fan-in keeps the outputs near unit scale: for first with
    // 3 input channels, fanIn is 27 and the spread is about 0.19.
    for (float& v : w) v = normal(random) / std::sqrt(float(fanIn));
    std::vector<float>& b = result.weights[l.name + ".bias"];
    // The last bias starts at 0.5, the middle of the 0..1 output range, and every bias then gets a
    // little noise.
    b.assign(size_t(l.filters), l.name == "last" ? 0.5f : 0.0f);
    for (float& v : b) v += 0.02f * normal(random);
  }
  return result;
}

}  // namespace tavik::upscalermodel
