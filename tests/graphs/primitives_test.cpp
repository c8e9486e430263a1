/*
 * Checks the basic layers. The shape tests build graphs under a replacing LoadRecorder and never
 * run them, checking output shapes and each weight key and shape in load order. The parameterised
 * Primitives tests write small float16 weight files into a temporary folder, run the layers on
 * each executor, and compare the results with values worked by hand or with a double-precision
 * reference. Before computing, the reference rounds its inputs and weights to float16, as the
 * graph sees them. normalise serves as that reference for layerNorm and groupNorm, taking a
 * function from element index to group.
 */
#include "graphs/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/half.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Executor;
using engine::Shape;
using engine::Tensor;
using testing::halfData;
using testing::TempFolder;
using testing::toFloats;

// Each test gets its own TempFolder as the model path. Weights are files named key plus
// ".weight.bin" or ".bias.bin" there.
class Primitives : public ::testing::TestWithParam<Executor> {
 protected:
  Executor executor() const { return GetParam(); }
  TempFolder model;
};

// Padding is half the kernel, so the output size is ceil(input / stride). For example, 7x5 with
// kernel 3 and stride 2 gives (7 + 2 - 3) / 2 + 1 = 4 by (5 + 2 - 3) / 2 + 1 = 3.
TEST(PrimitiveShapes, ConvolutionSizesAndTheFilesRead) {
  struct Case {
    Shape input;
    int kernel, stride;
    bool bias;
    Shape output;
  };
  const Case cases[] = {
      {{1, 64, 64, 320}, 3, 1, true, {1, 64, 64, 320}},
      {{1, 64, 64, 320}, 3, 2, true, {1, 32, 32, 320}},
      {{1, 64, 64, 320}, 1, 1, true, {1, 64, 64, 320}},
      {{2, 7, 5, 4}, 3, 2, false, {2, 4, 3, 320}},
  };
  for (const Case& c : cases) {
    testing::LoadRecorder loads(/*replace=*/true);
    ScopedWeightLoadObserver scope(loads);
    engine::Graph graph;
    Tensor y = conv2d(graph, "/m", graph.placeholder(c.input, DataType::Float16), "l", 320, c.kernel,
                      c.stride, c.bias);
    EXPECT_EQ(y.shape(), c.output) << engine::shapeString(c.input) << " k" << c.kernel << " s" << c.stride;
    // The weight is always loaded, as [320, input channels, k, k]. The bias is loaded after it,
    // only when requested, as [1, 1, 1, 320].
    ASSERT_EQ(loads.loads().size(), c.bias ? 2u : 1u);
    EXPECT_EQ(loads.loads()[0].key, "l.weight");
    EXPECT_EQ(loads.loads()[0].shape, (Shape{320, c.input[3], c.kernel, c.kernel}));
    if (c.bias) {
      EXPECT_EQ(loads.loads()[1].key, "l.bias");
      EXPECT_EQ(loads.loads()[1].shape, (Shape{1, 1, 1, 320}));
    }
  }
}

// A size past 64 bits must not wrap round to a small one: 4 x (2^62 + 1) is 4 modulo 2^64.
TEST(PrimitiveShapes, UpsamplingPastSixtyFourBitsIsAnError) {
  engine::Graph graph;
  // Only the graph is built, never run, so the error has to come from the shape arithmetic while
  // the node is added.
  const Tensor tall = graph.placeholder({1, (int64_t{1} << 62) + 1, 1, 1}, DataType::UInt8);
  EXPECT_THROW(upsampleNearest(graph, tall, 4), engine::EngineError);
}

// The expected list pins the load order and layouts. Linear weights are [out, in, 1, 1]. Group
// norm weights are [1, 1, 1, 32, 10], that is 32 groups of 10 for 320 channels, for both rank 3
// and rank 4 input. The resizes load nothing.
TEST(PrimitiveShapes, DenseLayersNormsAndResizes) {
  testing::LoadRecorder loads(/*replace=*/true);
  ScopedWeightLoadObserver scope(loads);
  engine::Graph graph;
  auto input = [&](Shape s) { return graph.placeholder(s, DataType::Float16); };
  EXPECT_EQ(linear(graph, "/m", input({2, 77, 768}), "a", 3072, true).shape(), (Shape{2, 77, 3072}));
  EXPECT_EQ(linear(graph, "/m", input({1, 320}), "b", 1280, false).shape(), (Shape{1, 1280}));
  EXPECT_EQ(layerNorm(graph, "/m", input({2, 77, 768}), "c").shape(), (Shape{2, 77, 768}));
  EXPECT_EQ(groupNorm(graph, "/m", input({1, 64, 64, 320}), "d").shape(), (Shape{1, 64, 64, 320}));
  EXPECT_EQ(groupNorm(graph, "/m", input({1, 4096, 320}), "e").shape(), (Shape{1, 4096, 320}));
  EXPECT_EQ(upsampleNearest(graph, input({1, 8, 8, 3}), 8).shape(), (Shape{1, 64, 64, 3}));
  EXPECT_EQ(downsampleNearest(graph, input({1, 512, 512, 128}), 2).shape(), (Shape{1, 256, 256, 128}));
  const std::vector<std::pair<std::string, Shape>> expected{
      {"a.weight", {3072, 768, 1, 1}}, {"a.bias", {1, 1, 1, 3072}},  {"b.weight", {1280, 320, 1, 1}},
      {"c.weight", {1, 1, 768}},       {"c.bias", {1, 1, 768}},      {"d.weight", {1, 1, 1, 32, 10}},
      {"d.bias", {1, 1, 1, 32, 10}},   {"e.weight", {1, 1, 1, 32, 10}}, {"e.bias", {1, 1, 1, 32, 10}},
  };
  ASSERT_EQ(loads.loads().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loads.loads()[i].key, expected[i].first);
    EXPECT_EQ(loads.loads()[i].shape, expected[i].second) << expected[i].first;
    EXPECT_EQ(loads.loads()[i].type, DataType::Float16);
  }
}

// Over the 3x3 grid 1..9 with zero padding, a box of ones sums the neighbours. The centre gives 45
// + 0.5 = 45.5, the top-left corner 1 + 2 + 4 + 5 + 0.5 = 12.5, and the top middle 21 + 0.5 =
// 21.5.
TEST_P(Primitives, ConvolutionPadsByHalfTheKernelAndAddsTheBias) {
  const std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8, 9};  // [1, 3, 3, 1]
  testing::writeHalfFile(model.path() / "box.weight.bin", std::vector<float>(9, 1.0f));
  testing::writeHalfFile(model.path() / "box.bias.bin", std::vector<float>{0.5f});
  // One tap at row 0, column 1: output (y, x) = input (y - 1, x), not flipped.
  std::vector<float> tap(9, 0.0f);
  // Index 1 of the row-major 3x3 kernel is row 0, column 1.
  tap[1] = 1.0f;
  testing::writeHalfFile(model.path() / "tap.weight.bin", tap);
  engine::Graph graph;
  Tensor in = graph.placeholder({1, 3, 3, 1}, DataType::Float16);
  const Tensor targets[] = {
      conv2d(graph, model.path(), in, "box", 1, 3, 1, true),
      conv2d(graph, model.path(), in, "box", 1, 3, 2, true),
      conv2d(graph, model.path(), in, "tap", 1, 3, 1, false),
  };
  auto results = testing::runGraph(graph, {{in, halfData({1, 3, 3, 1}, x)}}, targets, executor());
  EXPECT_EQ(toFloats(results[0]), (std::vector<float>{12.5, 21.5, 16.5, 27.5, 45.5, 33.5, 24.5, 39.5, 28.5}));
  EXPECT_EQ(results[1].shape(), (Shape{1, 2, 2, 1}));
  // Stride 2 keeps the stride-1 results at rows and columns 0 and 2: 12.5, 16.5, 24.5, 28.5.
  EXPECT_EQ(toFloats(results[1]), (std::vector<float>{12.5, 16.5, 24.5, 28.5}));
  EXPECT_EQ(toFloats(results[2]), (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
}

// The weights are exactly representable in float16, so only the inputs need rounding in the
// reference. The 0.01 bound absorbs the float16 rounding of the output.
TEST_P(Primitives, DenseLayerIsTheMatrixTimesEachRowPlusBias) {
  const int64_t in = 4, out = 3;
  const std::vector<float> w{1, 0, -1, 2, 0.5, 0.25, 0, -2, 3, 1, 1, 1};  // [out, in]
  const std::vector<float> b{0.5, -1, 2};
  testing::writeHalfFile(model.path() / "fc.weight.bin", w);
  testing::writeHalfFile(model.path() / "fc.bias.bin", b);
  const std::vector<float> x = testing::randomValues(2 * 2 * in, 7);
  auto expected = [&](bool bias) {
    std::vector<float> y;
    for (size_t row = 0; row < x.size() / in; ++row)
      for (int64_t o = 0; o < out; ++o) {
        float sum = bias ? b[o] : 0.0f;
        // w is indexed [o * in + i], matching its [out, in] layout.
        for (int64_t i = 0; i < in; ++i) sum += w[o * in + i] * engine::roundToHalf(x[row * in + i]);
        y.push_back(sum);
      }
    return y;
  };
  engine::Graph graph;
  Tensor sequence = graph.placeholder({2, 2, in}, DataType::Float16);
  Tensor rows = graph.placeholder({4, in}, DataType::Float16);
  // The same values, fed as a [2, 2, 4] sequence and as [4, 4] rows, show that linear works on the
  // last axis whatever the rank.
  const Tensor targets[] = {linear(graph, model.path(), sequence, "fc", out, true),
                            linear(graph, model.path(), rows, "fc", out, false)};
  EXPECT_EQ(targets[0].shape(), (Shape{2, 2, out}));
  EXPECT_EQ(targets[1].shape(), (Shape{4, out}));
  auto results = testing::runGraph(
      graph, {{sequence, halfData({2, 2, in}, x)}, {rows, halfData({4, in}, x)}}, targets, executor());
  EXPECT_LT(testing::maxAbsDifference(toFloats(results[0]), expected(true)), 0.01f);
  EXPECT_LT(testing::maxAbsDifference(toFloats(results[1]), expected(false)), 0.01f);
}

// (x - mean) / sqrt(variance + 1e-5) * gamma + beta over each run of `size` values that
// `member` maps to group g.
template <typename Member>
std::vector<float> normalise(const std::vector<float>& x, size_t groups, Member member,
                             const std::vector<float>& gamma, const std::vector<float>& beta) {
  // Doubles per group. A first pass sums for the mean, and a second adds squared deviations from
  // it, giving a variance divided by the count.
  std::vector<double> sum(groups), squares(groups), count(groups);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = engine::roundToHalf(x[i]);
    sum[member(i)] += v;
    count[member(i)] += 1;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = engine::roundToHalf(x[i]) - sum[member(i)] / count[member(i)];
    squares[member(i)] += d * d;
  }
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t g = member(i);
    const double mean = sum[g] / count[g], variance = squares[g] / count[g];
    // gamma and beta are indexed i % size. With channel-last data and one entry per channel, this
    // picks the element's channel.
    y[i] = static_cast<float>((engine::roundToHalf(x[i]) - mean) / std::sqrt(variance + 1e-5) *
                              gamma[i % gamma.size()] + beta[i % beta.size()]);
  }
  return y;
}

TEST_P(Primitives, LayerNormNormalisesEachTokenOnItsOwn) {
  const size_t c = 8;
  std::vector<float> x = testing::randomValues(2 * 3 * c, 3, 2.0f);
  // Adding the token index makes each token's mean different, so a norm that pooled tokens would
  // miss by far more than 0.02.
  for (size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(i / c);  // a different mean per token
  const std::vector<float> gamma = testing::randomValues(c, 4), beta = testing::randomValues(c, 5);
  testing::writeHalfFile(model.path() / "ln.weight.bin", gamma);
  testing::writeHalfFile(model.path() / "ln.bias.bin", beta);
  // The files store float16, so the reference uses the same rounded gamma and beta.
  const std::vector<float> g16 = testing::roundedToHalf(gamma), b16 = testing::roundedToHalf(beta);
  engine::Graph graph;
  Tensor in = graph.placeholder({2, 3, static_cast<int64_t>(c)}, DataType::Float16);
  Tensor y = layerNorm(graph, model.path(), in, "ln");
  auto result = toFloats(testing::runOne(graph, {{in, halfData(in.shape(), x)}}, y, executor()));
  // i / c maps each run of 8 values to its token: 2 * 3 = 6 groups.
  const auto expected = normalise(x, 6, [&](size_t i) { return i / c; }, g16, b16);
  EXPECT_LT(testing::maxAbsDifference(result, expected), 0.02f);
}

TEST_P(Primitives, GroupNormTakesTenConsecutiveChannelsOfAllPositionsAndKeepsTheRank) {
  const size_t positions = 16, c = 320;
  std::vector<float> x = testing::randomValues(positions * c, 11);
  // Channel c falls in group c / 10, and each group is shifted by a quarter per group index, so
  // pooling the wrong channels would show.
  for (size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>((i % c) / 10) * 0.25f;  // group means differ
  const std::vector<float> gamma = testing::randomValues(c, 12), beta = testing::randomValues(c, 13);
  testing::writeHalfFile(model.path() / "gn.weight.bin", gamma);
  testing::writeHalfFile(model.path() / "gn.bias.bin", beta);
  const std::vector<float> g16 = testing::roundedToHalf(gamma), b16 = testing::roundedToHalf(beta);
  engine::Graph graph;
  Tensor map = graph.placeholder({1, 4, 4, 320}, DataType::Float16);
  Tensor sequence = graph.placeholder({1, 16, 320}, DataType::Float16);
  const Tensor targets[] = {groupNorm(graph, model.path(), map, "gn"),
                            groupNorm(graph, model.path(), sequence, "gn")};
  EXPECT_EQ(targets[1].shape(), (Shape{1, 16, 320}));
  auto results = testing::runGraph(
      graph, {{map, halfData(map.shape(), x)}, {sequence, halfData(sequence.shape(), x)}}, targets, executor());
  // Each of the 32 groups pools its 10 consecutive channels over all 16 positions.
  const auto expected = normalise(x, 32, [&](size_t i) { return (i % c) / 10; }, g16, b16);
  EXPECT_LT(testing::maxAbsDifference(toFloats(results[0]), expected), 0.02f);
  // The map and the sequence hold the same values, so they must give identical results, not just
  // close ones.
  EXPECT_EQ(toFloats(results[0]), toFloats(results[1]));
}

TEST_P(Primitives, UpsamplingMakesBlocksAndDownsamplingKeepsOnePixelPerBlock) {
  const std::vector<float> small = testing::randomValues(8 * 8 * 3, 21, 100.0f);
  std::vector<float> grid(4 * 4);
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>(i);
  engine::Graph graph;
  Tensor a = graph.placeholder({1, 8, 8, 3}, DataType::Float16);
  Tensor b = graph.placeholder({1, 4, 4, 1}, DataType::Float16);
  const Tensor targets[] = {upsampleNearest(graph, a, 8), downsampleNearest(graph, b, 2)};
  auto results = testing::runGraph(graph, {{a, halfData(a.shape(), small)}, {b, halfData(b.shape(), grid)}},
                                   targets, executor());
  ASSERT_EQ(results[0].shape(), (Shape{1, 64, 64, 3}));
  const auto up = toFloats(results[0]);
  // Output (y, x) must equal input (y / 8, x / 8) for every channel, rounded to float16 as fed.
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 0; x < 64; ++x)
      for (size_t ch = 0; ch < 3; ++ch)
        ASSERT_EQ(up[(y * 64 + x) * 3 + ch], engine::roundToHalf(small[((y / 8) * 8 + x / 8) * 3 + ch]))
            << y << "," << x;
  // Every output pixel comes from its own 2x2 block, the same corner of each.
  ASSERT_EQ(results[1].shape(), (Shape{1, 2, 2, 1}));
  const auto down = toFloats(results[1]);
  const float offset = down[0];
  // The first block holds grid values 0, 1, 4 and 5, so any corner is allowed but must be one of
  // these.
  ASSERT_TRUE(offset == 0 || offset == 1 || offset == 4 || offset == 5) << offset;
  // The same corner of each block: moving one block across adds 2, one down adds 8, and both add
  // 10.
  EXPECT_EQ(down, (std::vector<float>{offset, offset + 2, offset + 8, offset + 10}));
}

// Runs every Primitives test once per executor in testing::kBothExecutors.
INSTANTIATE_TEST_SUITE_P(Executors, Primitives, testing::kBothExecutors, testing::ExecutorParamName());

}  // namespace
}  // namespace tavik::graphs
