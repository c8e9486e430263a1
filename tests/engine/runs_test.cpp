// Runs and compiled executables: results, feed order, caching, random tensors.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::floatData;
using testing::floatsOf;
using testing::testDevice;

TEST(Runs, CompiledExecutableMatchesGraphRunAndKeepsItsFeedOrder) {
  Graph g;
  Tensor a = g.placeholder({2, 2}, DataType::Float16, "a");
  Tensor b = g.placeholder({2}, DataType::Float32, "b");
  Tensor scaled = g.multiplication(g.cast(a, DataType::Float32), b);
  Tensor total = g.addition(scaled, g.constant(1.0, DataType::Float32));
  std::vector<Tensor> targets{total, scaled};

  TensorData aData = floatData({1, 2, 3, 4}, {2, 2}, DataType::Float16);
  TensorData bData = floatData({10, 100}, {2});
  CommandQueue queue(testDevice());
  std::vector<TensorData> viaRun = g.run(queue, {{a, aData}, {b, bData}}, targets);
  ASSERT_EQ(viaRun.size(), 2u);
  EXPECT_EQ(floatsOf(viaRun[0]), (std::vector<float>{11, 201, 31, 401}));
  EXPECT_EQ(floatsOf(viaRun[1]), (std::vector<float>{10, 200, 30, 400}));

  for (Executor executor : {Executor::Optimised, Executor::Reference}) {
    // Feeds given in the opposite order of creation: the executable follows feedTensors().
    Executable exe = g.compile(testDevice(), {{b, {{2}, DataType::Float32}}, {a, {{2, 2}, DataType::Float16}}},
                               targets, {executor});
    ASSERT_EQ(exe.feedTensors().size(), 2u);
    std::vector<TensorData> inputs;
    for (const Tensor& t : exe.feedTensors()) inputs.push_back(t == a ? aData : bData);
    std::vector<TensorData> results = exe.run(queue, inputs);
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].shape(), viaRun[i].shape());
      EXPECT_EQ(results[i].dataType(), viaRun[i].dataType());
      EXPECT_EQ(results[i].readBytes(), viaRun[i].readBytes());
    }
  }
}

TEST(Runs, AnExecutableOutlivesItsGraphAndWeights) {
  CommandQueue queue(testDevice());
  Executable exe;
  Tensor x;
  {
    Graph g;
    x = g.placeholder({2, 3}, DataType::Float32);
    std::vector<float> w{1, 2, 3, 4, 5, 6}, bias{10, 20};
    Tensor y = g.matrixMultiplication(x, g.constant(std::as_bytes(std::span(w)), Shape{3, 2}, DataType::Float32));
    y = g.addition(y, g.constant(std::as_bytes(std::span(bias)), Shape{2}, DataType::Float32));
    std::vector<Tensor> targets{g.multiplication(y, g.sigmoid(y)), g.exponent(g.constant(0.0, DataType::Float32))};
    exe = g.compile(testDevice(), {{x, {{2, 3}, DataType::Float32}}}, targets);
  }
  std::vector<TensorData> inputs{floatData({1, 0, 0, 0, 1, -1}, {2, 3})};
  std::vector<TensorData> out = exe.run(queue, inputs);
  const std::vector<float> y = floatsOf(out[0]);
  const float pre[] = {11, 22, 8, 18};  // [1, 0, 0] W + b, [0, 1, -1] W + b
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], pre[i] / (1 + std::exp(-pre[i])), 1e-4f);
  EXPECT_EQ(floatsOf(out[1]), std::vector<float>{1});
}

TEST(Runs, Float16ResultsComeBackAsFloat16Bytes) {
  Graph g;
  Tensor x = g.placeholder({3}, DataType::Float16);
  Tensor y = g.division(x, g.constant(3.0, DataType::Float16));
  CommandQueue queue(testDevice());
  std::vector<Tensor> targets{y};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({1, 2, 65504}, {3}, DataType::Float16)}}, targets);
  ASSERT_EQ(out[0].dataType(), DataType::Float16);
  ASSERT_EQ(out[0].byteCount(), 6u);
  EXPECT_EQ(out[0].view<uint16_t>()[0], floatToHalf(1.0f / 3.0f));
  EXPECT_EQ(out[0].view<uint16_t>()[2], floatToHalf(65504.0f / 3.0f));
}

TEST(Runs, RepeatedRunsReuseAndStayCorrectAsTheGraphGrows) {
  Graph g;
  Tensor x = g.placeholder({2}, DataType::Float32);
  Tensor doubled = g.addition(x, x);
  CommandQueue queue(testDevice());
  std::vector<Tensor> first{doubled};
  for (float v : {1.0f, 5.0f}) {
    EXPECT_EQ(floatsOf(g.run(queue, {{x, floatData({v, -v}, {2})}}, first)[0]), (std::vector<float>{2 * v, -2 * v}));
  }
  // Nodes added after a cached compile are reachable from new targets.
  Tensor squared = g.multiplication(doubled, doubled);
  std::vector<Tensor> both{squared, doubled};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({3, 4}, {2})}}, both);
  EXPECT_EQ(floatsOf(out[0]), (std::vector<float>{36, 64}));
  EXPECT_EQ(floatsOf(out[1]), (std::vector<float>{6, 8}));
}

TEST(Runs, TargetsNeedOnlyTheirOwnFeeds) {
  Graph g;
  Tensor x = g.placeholder({1}, DataType::Float32);
  g.placeholder({1}, DataType::Float32, "unused");
  Tensor y = g.exponent(x);
  CommandQueue queue(testDevice());
  std::vector<Tensor> targets{y, x};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({0}, {1})}}, targets);
  EXPECT_EQ(floatsOf(out[0]), std::vector<float>{1});
  EXPECT_EQ(floatsOf(out[1]), std::vector<float>{0});
}

std::vector<float> randomValues(Device& device, Shape shape, uint64_t seed, DataType type = DataType::Float16,
                                float mean = 0, float deviation = 1) {
  Graph g;
  Tensor r = g.randomTensor(std::move(shape), {type, mean, deviation}, seed);
  CommandQueue queue(device);
  std::vector<Tensor> targets{r};
  return floatsOf(g.run(queue, {}, targets)[0]);
}

TEST(Runs, RandomTensorsDependOnlyOnTheSeed) {
  Device one(1, ComputePrecision::Float32), many(4, ComputePrecision::Float32);
  const Shape latent{1, 64, 64, 4};
  std::vector<float> a = randomValues(one, latent, 42);
  EXPECT_EQ(a, randomValues(many, latent, 42));
  std::vector<float> b = randomValues(one, latent, 43);
  int equal = 0;
  for (size_t i = 0; i < a.size(); ++i) equal += a[i] == b[i];
  EXPECT_LT(equal, 200);
  // A prefix does not depend on the tensor's size.
  std::vector<float> small = randomValues(one, {10}, 42);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), a.begin()));
  for (float v : a) EXPECT_EQ(v, roundToHalf(v));
}

TEST(Runs, RandomTensorsAreNormal) {
  Device device(2, ComputePrecision::Float32);
  std::vector<float> v = randomValues(device, {200000}, 7, DataType::Float32, 3.0f, 2.0f);
  double sum = 0, squares = 0, beyondTwoSigma = 0;
  for (float x : v) {
    sum += x;
    squares += (x - 3.0) * (x - 3.0);
    beyondTwoSigma += std::abs(x - 3.0) > 4.0;
  }
  const double mean = sum / v.size(), deviation = std::sqrt(squares / v.size());
  EXPECT_NEAR(mean, 3.0, 0.02);
  EXPECT_NEAR(deviation, 2.0, 0.02);
  EXPECT_NEAR(beyondTwoSigma / v.size(), 0.0455, 0.003);
}

}  // namespace
}  // namespace tavik::engine
