/*
 * Tests the UNet graph builders in two ways. With a LoadRecorder observer in scope, it checks
 * which weight keys the residual block and the spatial transformer ask for, and at what shapes.
 * Run on both executors, it compares cross-attention, feed-forward and residual-block outputs
 * against double-precision references. Those references are computed from the same random weights
 * that writeRandomWeights writes and returns by key. Inputs are rounded to half before the
 * references use them, so both sides start from identical numbers.
 */
#include "graphs/unet_blocks.h"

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
using testing::toFloats;

// Equal widths read 10 files. A width change adds two more: the skip weight [out, in, 1, 1] and
// its bias [1, 1, 1, out], loaded last and in that order.
TEST(UnetBlockFiles, ResidualBlocksReadTheShortcutOnlyWhenTheWidthChanges) {
  struct Case {
    int64_t in, out;
    size_t files;
  };
  // The cases are equal widths, a widening and a narrowing, so both directions of a change are
  // covered.
  for (const Case& c : {Case{320, 320, 10}, Case{320, 640, 12}, Case{2560, 1280, 12}}) {
    // With replace set, the recorder answers every load itself, so no weight files need to exist
    // under "/m".
    testing::LoadRecorder loads(true);
    ScopedWeightLoadObserver scope(loads);
    engine::Graph graph;
    Tensor y = resBlock(graph, "/m", testing::halfInput(graph, {2, 8, 8, c.in}), testing::halfInput(graph, {1, 1280}), "r", c.in, c.out);
    EXPECT_EQ(y.shape(), (Shape{2, 8, 8, c.out}));
    EXPECT_EQ(loads.distinctFiles(), c.files) << c.in << " to " << c.out;
    EXPECT_EQ(loads.read("r.skip_connection.weight"), c.in != c.out);
    if (c.in != c.out) {
      // The skip bias is the very last load, and the skip weight is the one just before it.
      EXPECT_EQ(loads.loads().back().shape, (Shape{1, 1, 1, c.out}));
      EXPECT_EQ(loads.loads()[loads.loads().size() - 2].shape, (Shape{c.out, c.in, 1, 1}));
    }
  }
}

// Two transformers share one graph under the prefixes "a" and "b", one of them sliced. Each reads
// 26 distinct files, so together they read 52.
TEST(UnetBlockFiles, SpatialTransformerReads26FilesWithContextWidthKeys) {
  testing::LoadRecorder loads(true);
  ScopedWeightLoadObserver scope(loads);
  engine::Graph graph;
  for (bool sliced : {false, true}) {
    Tensor y = spatialTransformer(graph, "/m", testing::halfInput(graph, {2, 8, 8, 320}), sliced ? "b" : "a",
                                  testing::halfInput(graph, {2, 77, 768}), sliced);
    EXPECT_EQ(y.shape(), (Shape{2, 8, 8, 320}));
  }
  EXPECT_EQ(loads.distinctFiles(), 52u);
  // Gives an empty Shape for a key that was never loaded, so a missing key fails the shape
  // comparison.
  auto shapeOf = [&](const std::string& key) {
    for (const auto& l : loads.loads())
      if (l.key == key) return l.shape;
    return Shape{};
  };
  const std::string t = "a.transformer_blocks.0";
  EXPECT_EQ(shapeOf(t + ".attn1.to_k.weight"), (Shape{320, 320, 1, 1}));
  // The cross-attention keys and values take the 768-wide context as input and give 320 channels
  // out.
  EXPECT_EQ(shapeOf(t + ".attn2.to_k.weight"), (Shape{320, 768, 1, 1}));
  EXPECT_EQ(shapeOf(t + ".attn2.to_v.weight"), (Shape{320, 768, 1, 1}));
  // The first feed-forward projection is 8 × 320 wide, two halves of 1280, and the second takes
  // one 1280-wide half back to 320.
  EXPECT_EQ(shapeOf(t + ".ff.net.0.proj.weight"), (Shape{2560, 320, 1, 1}));
  EXPECT_EQ(shapeOf(t + ".ff.net.2.weight"), (Shape{320, 1280, 1, 1}));
  EXPECT_EQ(shapeOf(t + ".norm3.weight"), (Shape{1, 1, 320}));
  EXPECT_EQ(shapeOf("a.proj_in.weight"), (Shape{320, 320, 1, 1}));
  // The group norm is 32 groups of 10 channels, which makes 320.
  EXPECT_EQ(shapeOf("a.norm.weight"), (Shape{1, 1, 1, 32, 10}));
  for (const char* projection : {".to_q.bias", ".to_k.bias", ".to_v.bias"})
    EXPECT_FALSE(loads.read(t + ".attn1" + projection)) << projection;
  EXPECT_TRUE(loads.read(t + ".attn2.to_out.0.bias"));
}

// rows x W^T (+ b), W [out, in].
std::vector<float> dense(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* b,
                         size_t in) {
  // The output width comes from the weight size, and the row count from the input size. For
  // example, in 3 with 12 weights gives 4 outputs, and 6 inputs give 2 rows, so y holds 8 values
  // row by row. Sums are kept in double.
  const size_t out = w.size() / in;
  std::vector<float> y;
  for (size_t r = 0; r < x.size() / in; ++r)
    for (size_t o = 0; o < out; ++o) {
      double s = b ? (*b)[o] : 0.0;
      for (size_t i = 0; i < in; ++i) s += static_cast<double>(x[r * in + i]) * w[o * in + i];
      y.push_back(static_cast<float>(s));
    }
  return y;
}

class UnetBlocks : public ::testing::TestWithParam<Executor> {
 protected:
  testing::TempFolder model;
};

TEST_P(UnetBlocks, AttentionSlicedEqualsUnslicedEqualsEightHeadScaledDotProduct) {
  // d is 16 / 8 = 2 channels per head, matching the eight heads the reference loops over.
  const int64_t n = 2, t = 3, c = 16, s = 5, width = 6, d = c / 8;
  auto build = [&](engine::Graph& graph, bool sliced, bool withContext) {
    return crossAttention(graph, model.path(), testing::halfInput(graph, {n, t, c}), withContext ? "cross" : "self",
                          withContext ? std::optional(testing::halfInput(graph, {n, s, width})) : std::nullopt, sliced);
  };
  // The builder makes both a cross-attention block and a self-attention block, so the weights
  // exist under both prefixes.
  testing::Weights w = testing::writeRandomWeights([&](engine::Graph& g) {
    build(g, false, true);
    build(g, false, false);
  });
  const std::vector<float> x = testing::roundedToHalf(testing::randomValues(n * t * c, 31, 2.0f));
  const std::vector<float> context = testing::roundedToHalf(testing::randomValues(n * s * width, 32, 2.0f));
  // For d = 2 this is 1/√2 rounded to half. The reference applies it to each key element before
  // the dot product.
  const float scale = engine::roundToHalf(static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))));

  for (bool withContext : {true, false}) {
    const std::string p = withContext ? "cross" : "self";
    const std::vector<float>& source = withContext ? context : x;
    // Self-attention draws keys and values from x itself (t rows of width c), while
    // cross-attention draws them from the context (s rows of width 6).
    const int64_t sourceLength = withContext ? s : t, sourceWidth = withContext ? width : c;
    const auto q = dense(x, w[p + ".to_q.weight"], nullptr, c);
    // Keys and values come out c wide whatever the source width, which is why the indexing below
    // uses c.
    const auto k = dense(source, w[p + ".to_k.weight"], nullptr, sourceWidth);
    const auto v = dense(source, w[p + ".to_v.weight"], nullptr, sourceWidth);
    std::vector<float> o(n * t * c);
    for (int64_t b = 0; b < n; ++b)
      for (int64_t h = 0; h < 8; ++h)
        for (int64_t i = 0; i < t; ++i) {
          std::vector<double> score(sourceLength);
          // The softmax subtracts the largest score before exponentiating, so exp cannot overflow.
          // The score vector starts at zero, ready to accumulate the dot products.
          double top = -1e30, total = 0;
          for (int64_t j = 0; j < sourceLength; ++j) {
            for (int64_t e = 0; e < d; ++e)
              score[j] += q[(b * t + i) * c + h * d + e] * (k[(b * sourceLength + j) * c + h * d + e] * scale);
            top = std::max(top, score[j]);
          }
          for (double& sc : score) total += (sc = std::exp(sc - top));
          for (int64_t e = 0; e < d; ++e) {
            double sum = 0;
            for (int64_t j = 0; j < sourceLength; ++j) sum += score[j] / total * v[(b * sourceLength + j) * c + h * d + e];
            o[(b * t + i) * c + h * d + e] = static_cast<float>(sum);
          }
        }
    const auto expected = dense(o, w[p + ".to_out.0.weight"], &w[p + ".to_out.0.bias"], c);

    engine::Graph graph;
    Tensor xIn = testing::halfInput(graph, {n, t, c});
    Tensor cIn = testing::halfInput(graph, {n, s, width});
    std::optional<Tensor> ctx = withContext ? std::optional(cIn) : std::nullopt;
    // The unsliced and sliced versions share inputs and weights in one graph, so their outputs can
    // be compared directly.
    const Tensor targets[] = {crossAttention(graph, model.path(), xIn, p, ctx, false),
                              crossAttention(graph, model.path(), xIn, p, ctx, true)};
    engine::Feeds feeds{{xIn, halfData(xIn.shape(), x)}};
    if (withContext) feeds.push_back({cIn, halfData(cIn.shape(), context)});
    auto results = testing::runGraph(graph, feeds, targets, GetParam());
    EXPECT_EQ(results[0].shape(), (Shape{n, t, c}));
    EXPECT_LT(testing::maxAbsDifference(toFloats(results[0]), expected), 0.02f) << p;
    // The sliced output is held to the unsliced one, at a tighter bound than the reference check.
    EXPECT_LT(testing::maxAbsDifference(toFloats(results[1]), toFloats(results[0])), 0.01f) << p;
  }
}

// The projection gives 8c columns per row. geglu(true) treats the first 4c as values and the last
// 4c as gates. The second check demands a clear difference from the swapped reading, so reversed
// halves are caught. The GELU here is the exact erf form, with 0.70710678 being 1/√2.
TEST_P(UnetBlocks, FeedForwardGatesTheFirstHalfWithTheGeluOfTheSecond) {
  const int64_t t = 3, c = 4;
  auto build = [&](engine::Graph& graph, Tensor x) { return feedForward(graph, model.path(), x, "ff"); };
  testing::Weights w = testing::writeRandomWeights([&](engine::Graph& g) { build(g, testing::halfInput(g, {1, t, c})); });
  const std::vector<float> x = testing::roundedToHalf(testing::randomValues(t * c, 41, 2.0f));
  // The projection is rounded to half, matching a half-precision intermediate.
  const auto p = testing::roundedToHalf(dense(x, w["ff.0.proj.weight"], &w["ff.0.proj.bias"], c));
  auto geglu = [&](bool valueFirst) {
    std::vector<float> y;
    for (int64_t r = 0; r < t; ++r)
      for (int64_t i = 0; i < 4 * c; ++i) {
        const float first = p[r * 8 * c + i], second = p[r * 8 * c + 4 * c + i];
        const float value = valueFirst ? first : second, gate = valueFirst ? second : first;
        y.push_back(value * gate * 0.5f * (1.0f + std::erf(gate * 0.70710678f)));
      }
    return dense(y, w["ff.2.weight"], &w["ff.2.bias"], 4 * c);
  };
  engine::Graph graph;
  Tensor xIn = testing::halfInput(graph, {1, t, c});
  Tensor y = build(graph, xIn);
  auto result = toFloats(testing::runOne(graph, {{xIn, halfData(xIn.shape(), x)}}, y, GetParam()));
  EXPECT_LT(testing::maxAbsDifference(result, geglu(true)), 0.02f);
  EXPECT_GT(testing::maxAbsDifference(result, geglu(false)), 0.1f);
}

// A two-row batch made of one sample twice must give two identical halves, each equal to the
// one-row result. This shows the [1, 8] embedding is added to every row.
TEST_P(UnetBlocks, ResidualBlockAddsTheOneRowEmbeddingToEveryRow) {
  const int64_t c = 32;
  testing::writeRandomWeights([&](engine::Graph& g) {
    resBlock(g, model.path(), testing::halfInput(g, {2, 2, 2, c}), testing::halfInput(g, {1, 8}), "r", c, 64);
  });
  const std::vector<float> row = testing::randomValues(2 * 2 * c, 51);
  std::vector<float> rows = row;
  rows.insert(rows.end(), row.begin(), row.end());
  engine::Graph graph;
  Tensor two = testing::halfInput(graph, {2, 2, 2, c});
  Tensor one = testing::halfInput(graph, {1, 2, 2, c});
  Tensor emb = testing::halfInput(graph, {1, 8});
  const Tensor targets[] = {resBlock(graph, model.path(), two, emb, "r", c, 64),
                            resBlock(graph, model.path(), one, emb, "r", c, 64)};
  auto results = testing::runGraph(graph,
      {{two, halfData(two.shape(), rows)}, {one, halfData(one.shape(), row)},
       {emb, halfData({1, 8}, testing::randomValues(8, 52, 3.0f))}},
      targets, GetParam());
  ASSERT_EQ(results[0].shape(), (Shape{2, 2, 2, 64}));
  const auto both = toFloats(results[0]), single = toFloats(results[1]);
  // Each output row holds 2 × 2 × 64 = 256 values.
  const std::vector<float> first(both.begin(), both.begin() + 256), second(both.begin() + 256, both.end());
  EXPECT_EQ(first, second);
  EXPECT_LT(testing::maxAbsDifference(first, single), 1e-3f);
}

// Every TEST_P above runs once per executor in kBothExecutors.
INSTANTIATE_TEST_SUITE_P(Executors, UnetBlocks, testing::kBothExecutors, testing::ExecutorParamName());

}  // namespace
}  // namespace tavik::graphs
