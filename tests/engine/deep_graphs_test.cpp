// Graphs far longer or wider than any network: the compiler's walks must not grow the stack with
// the graph, so each of these compiles (and where that is quick, runs).
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::floatData;
using testing::floatsOf;
using testing::testDevice;

struct DeepGraph {
  const char* name;
  Shape input;
  // The result of a graph built on `x`, and what it must hold for x = 1, 2, 3, ...
  std::function<Tensor(Graph&, Tensor x)> build;
  std::function<float(float x)> expected;
  bool run;  // a loop of a million instructions takes seconds to run: compiled only
};

// x + 1 - 1 + 1 - 1 ...: a million element-wise nodes in one chain.
Tensor elementwiseChain(Graph& g, Tensor x) {
  const Tensor one = g.constant(1.0, DataType::Float32);
  for (int i = 0; i < 500'000; ++i) x = g.subtraction(g.addition(x, one), one);
  return x;
}

// One sum of a hundred thousand terms, all of them x.
Tensor wideAddition(Graph& g, Tensor x) {
  Tensor sum = x;
  for (int i = 0; i < 100'000; ++i) sum = g.addition(sum, x);
  return sum;
}

// Reshapes back and forth, then one element-wise op over the last.
Tensor viewChain(Graph& g, Tensor x) {
  for (int i = 0; i < 200'000; ++i) x = g.reshape(g.reshape(x, {3, 2}), {2, 3});
  return g.addition(x, g.constant(1.0, DataType::Float32));
}

// Weights reached through many reshapes: x [2, 3] times an identity [3, 3].
Tensor viewedWeights(Graph& g, Tensor x) {
  std::vector<float> identity(9, 0.0f);
  for (int i = 0; i < 3; ++i) identity[size_t(i * 4)] = 1.0f;
  Tensor w = g.constant(testing::floatBytes(identity), Shape{3, 3}, DataType::Float32);
  for (int i = 0; i < 200'000; ++i) w = g.reshape(g.reshape(w, {9}), {3, 3});
  return g.matrixMultiplication(x, w);
}

const DeepGraph kDeepGraphs[] = {
    {"element_wise_chain", {4}, elementwiseChain, [](float x) { return x; }, false},
    {"wide_addition", {4}, wideAddition, [](float x) { return 100'001.0f * x; }, true},
    {"view_chain", {2, 3}, viewChain, [](float x) { return x + 1.0f; }, true},
    {"viewed_weights", {2, 3}, viewedWeights, [](float x) { return x; }, true},
};

class DeepGraphs : public ::testing::TestWithParam<DeepGraph> {};

TEST_P(DeepGraphs, Compile) {
  const DeepGraph& c = GetParam();
  Graph g;
  const Tensor x = g.placeholder(c.input, DataType::Float32);
  const Tensor y = c.build(g, x);
  Executable exe = g.compile(testDevice(), {{x, {c.input, DataType::Float32}}}, {&y, 1});
  if (!c.run) return;
  std::vector<float> in(size_t(elementCount(c.input)));
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i + 1);
  CommandQueue queue(testDevice());
  const TensorData data = floatData(in, c.input);
  const std::vector<float> out = floatsOf(exe.run(queue, {&data, 1}).at(0));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], c.expected(in[i])) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Graphs, DeepGraphs, ::testing::ValuesIn(kDeepGraphs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::engine
