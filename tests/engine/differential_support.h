#pragma once
// Comparing the optimised plan with the reference interpreter on the same graph.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>

#include "engine/compiler/program.h"
#include "test_support.h"
#include "tests/support/seeded_values.h"

namespace tavik::engine::testing {

struct Built {
  Feeds feeds;
  std::vector<Tensor> targets;

  FeedTypes feedTypes() const {
    FeedTypes types;
    for (const auto& [t, d] : feeds) types.push_back({t, {d.shape(), d.dataType()}});
    return types;
  }
};

inline PassSwitches without(std::vector<std::string> passes) {
  PassSwitches switches;
  switches.disabled = std::move(passes);
  return switches;
}

// The optimised executor with some passes switched off, or watched.
inline Executable compileWith(Graph& g, const Built& built, const PassSwitches& switches, Device& device = testDevice()) {
  return Executable(compileProgram(g.ir(), device, built.feedTypes(), built.targets, {Executor::Optimised}, switches));
}

// `switches` names passes the optimised executor runs without.
inline void expectExecutorsAgree(Graph& g, const Built& built, const std::string& what, Device& device = testDevice(),
                                 float tolerance = 1.0f, const PassSwitches& switches = {}) {
  const FeedTypes types = built.feedTypes();
  std::vector<TensorData> inputs;
  for (const auto& feed : built.feeds) inputs.push_back(feed.second);
  CommandQueue queue(device);
  Executable reference = g.compile(device, types, built.targets, {Executor::Reference});
  Executable optimised = compileWith(g, built, switches, device);
  std::vector<TensorData> want = reference.run(queue, inputs);
  std::vector<TensorData> got = optimised.run(queue, inputs);
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t t = 0; t < want.size(); ++t)
    expectValuesAgree(got[t], want[t], what + ": target " + std::to_string(t), tolerance, optimised.dumpPlan());
}

// A readable test name from a description: letters and digits, the rest underscores.
inline std::string testName(const std::string& text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

inline std::vector<float> values(int64_t n, uint32_t seed, float low = -1, float high = 1) {
  return testsupport::uniformValues(static_cast<size_t>(n), seed, low, high);
}

inline Tensor input(Graph& g, Built& b, Shape shape, DataType type = DataType::Float32, uint32_t seed = 1) {
  Tensor t = g.placeholder(shape, type);
  b.feeds.push_back({t, floatData(values(elementCount(shape), seed), shape, type)});
  return t;
}

inline Tensor weights(Graph& g, Shape shape, DataType type, uint32_t seed, float scale = 0.5f) {
  std::vector<float> v = values(elementCount(shape), seed, -scale, scale);
  std::vector<std::byte> bytes;
  if (type == DataType::Float16) {
    bytes.resize(v.size() * 2);
    floatToHalf(v.data(), reinterpret_cast<uint16_t*>(bytes.data()), v.size());
  } else {
    bytes = floatBytes(v);
  }
  return g.constant(bytes, std::move(shape), type);
}

// Padding 1 on every side: a 3x3 convolution that keeps the size.
inline Convolution2DDescriptor same3x3() {
  Convolution2DDescriptor d;
  d.paddingLeft = d.paddingRight = d.paddingTop = d.paddingBottom = 1;
  return d;
}

// A group norm of an NHWC tensor as the networks build it, with float16 scale and shift (weight
// seeds `seed` and `seed + 1`), in x's shape.
inline Tensor groupNorm(Graph& g, Tensor x, int64_t groups, uint32_t seed) {
  const Shape s = x.shape();
  Tensor h = g.reshape(x, {s[0], s[1], s[2], groups, s[3] / groups});
  const Shape perChannel{1, 1, 1, groups, s[3] / groups};
  Tensor n = g.normalization(h, g.mean(h, {1, 2, 4}), g.variance(h, {1, 2, 4}),
                             weights(g, perChannel, DataType::Float16, seed),
                             weights(g, perChannel, DataType::Float16, seed + 1), 1e-5f);
  return g.reshape(n, s);
}

// Attention as the networks build it: heads split off the channels, the keys carrying the scale.
// A small copy of the UNet's pattern for these tests; the real networks' attentions are counted
// by tests/pipeline/fusion_census_test.cpp, which fails if they stop fusing.
inline Tensor attention(Graph& g, Tensor q, Tensor k, Tensor v, int heads, bool sliced, bool scoresAlsoTarget = false,
                        std::vector<Tensor>* extra = nullptr) {
  const int64_t n = q.shape()[0], t = q.shape()[1], s = k.shape()[1], c = q.shape()[2], d = c / heads;
  q = g.transpose(g.reshape(q, {n, t, heads, d}), 1, 2);
  k = g.transpose(g.transpose(g.reshape(k, {n, s, heads, d}), 1, 2), 2, 3);
  k = g.multiplication(k, g.constant(1.0 / std::sqrt(static_cast<double>(d)), DataType::Float16));
  v = g.transpose(g.reshape(v, {n, s, heads, d}), 1, 2);
  Tensor o;
  if (!sliced) {
    Tensor scores = g.matrixMultiplication(q, k);
    if (scoresAlsoTarget) extra->push_back(scores);
    o = g.transpose(g.matrixMultiplication(g.softMax(scores, 3), v), 1, 2);
  } else {
    std::vector<Tensor> parts;
    for (int j = 0; j < heads; ++j) {
      Tensor p = g.softMax(g.matrixMultiplication(g.slice(q, 1, j, 1), g.slice(k, 1, j, 1)), 3);
      parts.push_back(g.transpose(g.matrixMultiplication(p, g.slice(v, 1, j, 1)), 1, 2));
    }
    o = g.concat(parts, 2);
  }
  return g.reshape(o, {n, t, c});
}

}  // namespace tavik::engine::testing
