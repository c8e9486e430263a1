/*
 * Checks the diffusion arithmetic graphs against double-precision formulas written out in the
 * tests: a DDIM step with tanh-limited guidance, the sinusoidal timestep embedding, noise mixing
 * at an indexed timestep, the broadcast shape of a gathered coefficient, and int32 scalar tensor
 * data. The parameterised suite writes its two tables into a fresh model folder in SetUp and keeps
 * the same vectors, so each expected value is computed from exactly what the graph reads. Each
 * graph is built once and rerun with different feeds per case, under both executors.
 */
#include "graphs/diffusion_math.h"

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

// A model folder with only the two tables these graphs read: alphas_cumprod[t] = exp(-t / 200)
// (so neighbouring entries near 0 differ clearly) and the real embedding frequencies.
class DiffusionMath : public ::testing::TestWithParam<Executor> {
 protected:
  void SetUp() override {
    // Values are rounded to float16 before being stored and written, so the expected values use
    // the same numbers the file holds.
    for (int t = 0; t < 1000; ++t) alphas.push_back(engine::roundToHalf(std::exp(-t / 200.0f)));
    testing::writeHalfFile(model.path() / "alphas_cumprod.bin", alphas);
    // 160 frequencies falling from 1 toward 1/10000, stored as float32; the embedding has twice
    // that many entries.
    for (int i = 0; i < 160; ++i) frequencies.push_back(std::exp(-std::log(10000.0f) * i / 160.0f));
    testing::writeFloatFile(model.path() / "temb_coefficients_fp32.bin", frequencies);
  }
  Executor executor() const { return GetParam(); }

  testing::TempFolder model;
  std::vector<float> alphas, frequencies;
};

// One DDIM case: the inputs fed to the graph and the previous timestep the test expects the graph
// to use.
struct StepCase {
  const char* what;
  // The cases expect the previous timestep to be timestep minus size, floored at 0: 981 - 35 =
  // 946, while 20 - 35 gives 0.
  int32_t timestep, size;
  float scale;
  std::vector<float> x, etaUncond, etaCond;
  int32_t expectedPrev;
};

TEST_P(DiffusionMath, DdimStepGuidesWithTanhAndStepsToTheClampedPreviousTimestep) {
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.0f}, u{0.1f, -0.2f, 0.3f, 1.0f}, c{0.4f, -0.6f, 0.3f, -1.0f};
  const StepCase cases[] = {
      {"ordinary step", 981, 35, 7.5f, x, u, c, 946},
      {"equal predictions", 500, 50, 7.5f, x, u, u, 450},
      {"scale zero", 500, 50, 0.0f, x, u, c, 450},
      {"huge scale saturates", 500, 50, 1000.0f, x, u, c, 450},
      {"swapped predictions", 981, 35, 7.5f, x, c, u, 946},
      {"last step takes entry 0", 1, 1, 7.5f, x, u, c, 0},
      {"previous clamped at 0", 20, 35, 7.5f, x, u, c, 0},
  };
  engine::Graph graph;
  const Shape shape{1, 2, 2, 1};
  Tensor xIn = graph.placeholder(shape, DataType::Float16);
  Tensor uIn = graph.placeholder(shape, DataType::Float16);
  Tensor cIn = graph.placeholder(shape, DataType::Float16);
  Tensor tIn = graph.placeholder({1}, DataType::Int32);
  Tensor sIn = graph.placeholder({1}, DataType::Int32);
  Tensor gIn = graph.placeholder({1}, DataType::Float16);
  Tensor out = ddimStep(graph, model.path(), xIn, uIn, cIn, tIn, sIn, gIn);
  ASSERT_EQ(out.shape(), shape);
  std::vector<std::vector<float>> results;
  for (const StepCase& k : cases) {
    auto result = toFloats(testing::runOne(graph,
        {{xIn, halfData(shape, k.x)}, {uIn, halfData(shape, k.etaUncond)}, {cIn, halfData(shape, k.etaCond)},
         {tIn, makeInt32TensorData(testing::testDevice(), k.timestep)},
         {sIn, makeInt32TensorData(testing::testDevice(), k.size)},
         {gIn, halfData({1}, std::vector<float>{k.scale})}},
        out, executor()));
    // a and aPrev are the rounded schedule entries at the current and at the expected previous
    // timestep.
    const double a = alphas[k.timestep], aPrev = alphas[k.expectedPrev];
    for (size_t i = 0; i < k.x.size(); ++i) {
      // The unconditioned prediction plus tanh of the scaled difference, so a huge scale moves
      // each element by at most one, and equal predictions or scale zero leave it unchanged.
      const double eta = k.etaUncond[i] + std::tanh((k.etaCond[i] - k.etaUncond[i]) * k.scale);
      // x0 is the clean estimate from the current mix; the expected result re-mixes it with the
      // same prediction at the previous entry.
      const double x0 = (k.x[i] - std::sqrt(1 - a) * eta) / std::sqrt(a);
      const double expected = std::sqrt(aPrev) * x0 + std::sqrt(1 - aPrev) * eta;
      // The bound is one percent of the expected magnitude, but never below 0.01.
      EXPECT_NEAR(result[i], expected, 0.01 * std::max(1.0, std::fabs(expected))) << k.what << " element " << i;
    }
    results.push_back(result);
  }
  // Cases 0 and 4 swap the two predictions; since tanh is added to the unconditioned one, the swap
  // must change the output.
  EXPECT_NE(results[0], results[4]) << "guidance must not be symmetric in the two predictions";
}

TEST_P(DiffusionMath, TimestepEmbeddingIsCosinesThenSines) {
  engine::Graph graph;
  Tensor t = graph.placeholder({1}, DataType::Int32);
  Tensor embedding = timestepEmbedding(graph, model.path(), t);
  ASSERT_EQ(embedding.shape(), (Shape{1, 320}));
  ASSERT_EQ(embedding.dataType(), DataType::Float16);
  for (int32_t step : {0, 981}) {
    auto result = toFloats(testing::runOne(graph, {{t, makeInt32TensorData(testing::testDevice(), step)}},
                                           embedding, executor()));
    for (int i = 0; i < 160; ++i) {
      // The angle is multiplied in float precision and only then widened, so the expected value
      // uses the same rounded product as the float32 table.
      const double m = static_cast<double>(static_cast<float>(step) * frequencies[i]);
      // At timestep 0 every angle is zero, so cosines must be exactly 1 and sines exactly 0,
      // beyond the tolerance check below.
      if (step == 0) {
        ASSERT_EQ(result[i], 1.0f);
        ASSERT_EQ(result[160 + i], 0.0f);
      }
      // The first 160 entries are cosines and the next 160 the sines of the same angles.
      EXPECT_NEAR(result[i], std::cos(m), 2e-3) << step << " cos " << i;
      EXPECT_NEAR(result[160 + i], std::sin(m), 2e-3) << step << " sin " << i;
    }
  }
}

TEST_P(DiffusionMath, AddNoiseMixesAtTheScheduleEntryOfTheIndexedTimestep) {
  const Shape shape{1, 2, 2, 1};
  const std::vector<float> latent{1.0f, -0.5f, 0.25f, 2.0f}, noise{0.3f, 0.7f, -1.0f, 0.0f};
  const std::vector<int32_t> steps{981, 500, 1};
  engine::Graph graph;
  Tensor index = graph.placeholder({1}, DataType::Int32);
  Tensor list = graph.placeholder({3}, DataType::Int32);
  Tensor l = graph.placeholder(shape, DataType::Float16);
  Tensor n = graph.placeholder(shape, DataType::Float16);
  Tensor out = addNoise(graph, model.path(), index, list, l, n);
  // Each run selects an entry of the timestep list by index, so index 2 uses timestep 1, not
  // timestep 2.
  for (int32_t i = 0; i < 3; ++i) {
    auto result = toFloats(testing::runOne(graph,
        {{index, makeInt32TensorData(testing::testDevice(), i)}, {list, testing::int32Data({3}, steps)},
         {l, halfData(shape, latent)}, {n, halfData(shape, noise)}},
        out, executor()));
    // Expected: sqrt(a) times the latent plus sqrt(1 - a) times the noise, with a the schedule
    // entry at the selected timestep.
    const double a = alphas[steps[i]];
    for (size_t e = 0; e < latent.size(); ++e)
      EXPECT_NEAR(result[e], std::sqrt(a) * latent[e] + std::sqrt(1 - a) * noise[e], 5e-3) << i << "," << e;
  }
}

// The result keeps the index count as its leading size and puts 1 in every other axis of the like
// shape: two indices against {2, 77, 768} give {2, 1, 1}, and one index against {5} gives {1}.
TEST(GatherCoefficient, ShapedToBroadcastOverTheLikeShape) {
  engine::Graph graph;
  Tensor list = graph.placeholder({10}, DataType::Float16);
  EXPECT_EQ(gatherCoefficient(graph, list, graph.placeholder({1}, DataType::Int32), {1, 64, 64, 4}).shape(),
            (Shape{1, 1, 1, 1}));
  EXPECT_EQ(gatherCoefficient(graph, list, graph.placeholder({2}, DataType::Int32), {2, 77, 768}).shape(),
            (Shape{2, 1, 1}));
  EXPECT_EQ(gatherCoefficient(graph, list, graph.placeholder({1}, DataType::Int32), {5}).shape(), (Shape{1}));
}

TEST(MakeInt32TensorData, FourLittleEndianBytesOfShapeOne) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{981, {0xD5, 0x03, 0x00, 0x00}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
                        {2147483647, {0xFF, 0xFF, 0xFF, 0x7F}}};
  // Each value must appear as its four little-endian bytes in a one-element Int32 tensor.
  for (const Case& c : cases) {
    engine::TensorData data = makeInt32TensorData(testing::testDevice(), c.value);
    EXPECT_EQ(data.shape(), Shape{1});
    EXPECT_EQ(data.dataType(), DataType::Int32);
    auto bytes = data.view<uint8_t>();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.bytes) << c.value;
  }
  // Values one past either end of the int32 range throw out_of_range instead of wrapping.
  EXPECT_THROW(makeInt32TensorData(testing::testDevice(), int64_t{1} << 31), std::out_of_range);
  EXPECT_THROW(makeInt32TensorData(testing::testDevice(), -(int64_t{1} << 31) - 1), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(Executors, DiffusionMath, testing::kBothExecutors, testing::ExecutorParamName());

}  // namespace
}  // namespace tavik::graphs
