/*
 * Tests the autoencoder blocks in two ways: which weight files a residual block and an attention
 * block read, and the latent sampling formula on fixed moments under both executors. The first
 * test writes random weights by building the blocks once with placeholders, then rebuilds with a
 * recorder that lets real loads happen and checks the cumulative count of distinct files after
 * each block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graphs/autoencoder.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Executor;
using engine::Shape;
using engine::Tensor;
using testing::halfData;
using testing::toFloats;

TEST(AutoencoderBlockFiles, ResidualBlockShortcutAndAttentionWithoutProjectionBiases) {
  testing::TempFolder model;
  // This build runs with a replacing recorder, so the files written are exactly those the builders
  // ask for.
  testing::writeRandomWeights([&](engine::Graph& g) {
    vaeResnetBlock(g, model.path(), testing::halfInput(g, {1, 4, 4, 64}), "same", 64);
    vaeResnetBlock(g, model.path(), testing::halfInput(g, {1, 4, 4, 64}), "wider", 128);
    vaeAttention(g, model.path(), testing::halfInput(g, {1, 4, 4, 64}), "attn");
  });
  // Bias files the attention must not open even though they are there.
  for (const char* p : {"q", "k", "v"})
    testing::writeHalfFile(model.path() / ("attn." + std::string(p) + ".bias.bin"), std::vector<float>(64));

  // Not replacing, so the loads read the files just written; distinctFiles keeps counting across
  // all three blocks.
  testing::LoadRecorder loads(/*replace=*/false);
  ScopedWeightLoadObserver scope(loads);
  engine::Graph graph;
  Tensor x = testing::halfInput(graph, {1, 4, 4, 64});
  EXPECT_EQ(vaeResnetBlock(graph, model.path(), x, "same", 64).shape(), (Shape{1, 4, 4, 64}));
  EXPECT_EQ(loads.distinctFiles(), 8u);
  EXPECT_EQ(vaeResnetBlock(graph, model.path(), x, "wider", 128).shape(), (Shape{1, 4, 4, 128}));
  // The wider block adds ten files to the first block's eight, one of them the shortcut weight
  // checked next.
  EXPECT_EQ(loads.distinctFiles(), 18u);
  EXPECT_TRUE(loads.read("wider.nin_shortcut.weight"));
  EXPECT_EQ(vaeAttention(graph, model.path(), x, "attn").shape(), (Shape{1, 4, 4, 64}));
  // Attention adds seven more files; the q, k and v bias files written above are not among them,
  // while the output projection bias is.
  EXPECT_EQ(loads.distinctFiles(), 25u);
  for (const char* p : {"attn.q.bias", "attn.k.bias", "attn.v.bias"}) EXPECT_FALSE(loads.read(p)) << p;
  EXPECT_TRUE(loads.read("attn.proj_out.bias"));
}

class SampleLatent : public ::testing::TestWithParam<Executor> {};

TEST_P(SampleLatent, MeanPlusClampedDeviationTimesNoise) {
  // One position; mean channels 0-3, log-variance channels 4-7.
  const std::vector<float> mean{0.5f, -1.0f, 0.0f, 2.0f}, logVariance{0.0f, 40.0f, -50.0f, 2.0f};
  std::vector<float> moments = mean;
  moments.insert(moments.end(), logVariance.begin(), logVariance.end());
  engine::Graph graph;
  Tensor m = testing::halfInput(graph, {1, 1, 1, 8});
  Tensor noise = testing::halfInput(graph, {1, 1, 1, 4});
  Tensor latent = sampleLatent(graph, m, noise);
  ASSERT_EQ(latent.shape(), (Shape{1, 1, 1, 4}));
  // Runs the graph with every noise element set to n, on the executor given by the test parameter.
  auto sample = [&](float n) {
    return toFloats(testing::runOne(graph,
        {{m, halfData(m.shape(), moments)}, {noise, halfData(noise.shape(), std::vector<float>(4, n))}},
        latent, GetParam()));
  };
  // Zero noise must give the mean exactly, whatever the log-variance.
  EXPECT_EQ(sample(0.0f), mean);
  const auto scaled = sample(1000.0f);
  // Each expected value is mean plus noise times exp(log-variance / 2), with 40 taken as 20 and
  // -50 as -30, so channel 1 scales by e^10 and channel 2 by e^-15.
  const double expected[] = {0.5 + 1000.0, -1.0 + 1000.0 * std::exp(20.0 * 0.5),
                             1000.0 * std::exp(-30.0 * 0.5), 2.0 + 1000.0 * std::exp(1.0)};
  // Channel 1 overflows float16 at 1000 x e^10; check it at unit noise instead.
  EXPECT_NEAR(scaled[0], expected[0], 1.0);
  // Channel 2's deviation is tiny, so it gets a ten percent relative bound, and channel 3 about
  // half a percent.
  EXPECT_NEAR(scaled[2], expected[2], 0.1 * expected[2]);
  EXPECT_NEAR(scaled[3], expected[3], 0.005 * expected[3]);
  EXPECT_NEAR(sample(1.0f)[1], -1.0 + std::exp(10.0), 0.002 * std::exp(10.0));
}

INSTANTIATE_TEST_SUITE_P(Executors, SampleLatent, testing::kBothExecutors, testing::ExecutorParamName());

}  // namespace
}  // namespace tavik::graphs
