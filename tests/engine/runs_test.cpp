// Runs and compiled executables: results, feed order, caching, random tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

#include "engine/compiler/shared_arena.h"

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::floatData;
using testing::floatsOf;
using testing::testDevice;

// One Float16 and one Float32 placeholder combine through a cast and a broadcast. [[1, 2], [3, 4]]
// times {10, 100} gives 10, 200, 30, 400, and adding 1 gives 11, 201, 31, 401.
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

  // Both executors must give results that match the graph run in shape, type and every byte.
  for (Executor executor : {Executor::Optimised, Executor::Reference}) {
    // Feeds given in the opposite order of creation: the executable follows feedTensors().
    Executable exe = g.compile(testDevice(), {{b, {{2}, DataType::Float32}}, {a, {{2, 2}, DataType::Float16}}},
                               targets, {executor});
    ASSERT_EQ(exe.feedTensors().size(), 2u);
    std::vector<TensorData> inputs;
    // Inputs follow feedTensors(), so each one is matched to its placeholder rather than to the
    // order the placeholders were made.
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

// The graph and the weight vectors w and bias are destroyed at the end of the scope, before the
// executable runs, and its results must still be correct.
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
    // The second target uses no feed: exp(0) is 1.
    std::vector<Tensor> targets{g.multiplication(y, g.sigmoid(y)), g.exponent(g.constant(0.0, DataType::Float32))};
    exe = g.compile(testDevice(), {{x, {{2, 3}, DataType::Float32}}}, targets);
  }
  std::vector<TensorData> inputs{floatData({1, 0, 0, 0, 1, -1}, {2, 3})};
  std::vector<TensorData> out = exe.run(queue, inputs);
  const std::vector<float> y = floatsOf(out[0]);
  const float pre[] = {11, 22, 8, 18};  // [1, 0, 0] W + b, [0, 1, -1] W + b
  // y times sigmoid(y) equals y / (1 + exp(-y)).
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], pre[i] / (1 + std::exp(-pre[i])), 1e-4f);
  EXPECT_EQ(floatsOf(out[1]), std::vector<float>{1});
}

// y = (x + 1) * x + x, compiled for n rows of 64: the intermediates scale with n.
struct Polynomial {
  Graph graph;
  Tensor x;
  Executable exe;
  int64_t rows;
  // Compiling in the constructor ties the executable to the given device when the object is made.
  // The arena test checks capacity right after construction, before any run.
  Polynomial(Device& device, int64_t n) : rows(n) {
    x = graph.placeholder({n, 64}, DataType::Float32);
    Tensor y = graph.multiplication(graph.addition(x, graph.constant(1.0, DataType::Float32)), x);
    std::vector<Tensor> targets{graph.addition(y, x), y};
    exe = graph.compile(device, {{x, {{n, 64}, DataType::Float32}}}, targets);
  }
  // Runs with every element `v` and checks both results.
  void check(CommandQueue& queue, float v) const {
    // Every element is v. The callers pass small integers, so (v + 1) * v is exact in float32 and
    // exact equality holds; v = 319 gives 102080.
    const std::vector<TensorData> in{floatData(std::vector<float>(size_t(rows * 64), v), {rows, 64})};
    std::vector<TensorData> out = exe.run(queue, in);
    const std::vector<float> sum = floatsOf(out[0]), product = floatsOf(out[1]);
    ASSERT_EQ(sum.size(), size_t(rows * 64));
    for (size_t i = 0; i < sum.size(); ++i) {
      ASSERT_EQ(product[i], (v + 1) * v);
      ASSERT_EQ(sum[i], (v + 1) * v + v);
    }
  }
};

TEST(Runs, ExecutablesOfOneDeviceShareOneArenaTheSizeOfTheLargest) {
  // Polynomials of 16 and 1024 rows are built on this one device and share its arena.
  Device device(2, testDevice().precision());
  CommandQueue queue(device);
  const SharedArena& arena = *device.sharedArena();
  auto small = std::make_unique<Polynomial>(device, 16);
  auto large = std::make_unique<Polynomial>(device, 1024);
  const size_t smallBytes = small->exe.arenaLayout().arenaBytes, largeBytes = large->exe.arenaLayout().arenaBytes;
  // Makes the capacity bounds below meaningful, because separate arenas would need at least
  // largeBytes + smallBytes.
  ASSERT_GT(largeBytes, 4 * smallBytes);
  EXPECT_GE(arena.capacity(), largeBytes) << "mapped while compiling, to the largest plan that may run";
  EXPECT_LT(arena.capacity(), largeBytes + smallBytes) << "one arena, not one per executable";

  small->check(queue, 2);
  EXPECT_GE(arena.capacity(), largeBytes) << "grown once, to the largest plan that may run";
  large->check(queue, 3);
  small->check(queue, -1);  // what the large run left in the arena does not leak into it
  EXPECT_LT(arena.capacity(), largeBytes + smallBytes) << "one arena, not one per executable";

  // Records where the arena's memory starts, so the end of the test can check that regrowing kept
  // the same mapping.
  std::byte* const base = device.sharedArena()->acquire(1).base();
  // Drops the only large executable, so that only the small plan may run.
  large.reset();
  small->check(queue, 5);
  EXPECT_LT(arena.capacity(), largeBytes) << "given back once the largest plan is gone";
  EXPECT_GE(arena.capacity(), smallBytes);

  // A plan as large again (a decoder built per picture) finds the pages given back zeroed and
  // faulted in again, in the same mapping: the small plan's pages stayed where they were.
  large = std::make_unique<Polynomial>(device, 1024);
  EXPECT_GE(arena.capacity(), largeBytes);
  large->check(queue, 7);
  small->check(queue, 8);
  EXPECT_EQ(device.sharedArena()->acquire(1).base(), base) << "the arena was mapped anew";
}

TEST(Runs, ExecutablesSharingAnArenaRunSafelyFromSeveralThreads) {
  Device device(2, testDevice().precision());
  Polynomial a(device, 64), b(device, 256);
  std::vector<std::thread> threads;
  // Four threads run, two on each executable, each with its own queue. Every check verifies all
  // elements, so runs that overwrote each other's arena space would fail.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CommandQueue queue(device);  // a queue per thread: only the device's arena is shared
      // t * 100 + i gives every run its own value, so data left by another thread's run cannot
      // match.
      for (int i = 0; i < 20; ++i) (t % 2 ? a : b).check(queue, float(t * 100 + i));
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(Runs, Float16ResultsComeBackAsFloat16Bytes) {
  Graph g;
  Tensor x = g.placeholder({3}, DataType::Float16);
  // Divides Float16 values. The checked elements must equal the float quotients 1/3 and 65504/3
  // rounded to half.
  Tensor y = g.division(x, g.constant(3.0, DataType::Float16));
  CommandQueue queue(testDevice());
  std::vector<Tensor> targets{y};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({1, 2, 65504}, {3}, DataType::Float16)}}, targets);
  ASSERT_EQ(out[0].dataType(), DataType::Float16);
  // Three elements of two bytes each.
  ASSERT_EQ(out[0].byteCount(), 6u);
  EXPECT_EQ(out[0].view<uint16_t>()[0], floatToHalf(1.0f / 3.0f));
  EXPECT_EQ(out[0].view<uint16_t>()[2], floatToHalf(65504.0f / 3.0f));
}

// Results of a megabyte and more live in memory mapped for them: their bytes, zero-filled data of
// that size and copies written through must behave as small ones do.
TEST(Runs, LargeResultsKeepTheirBytesAndCopiesStayApart) {
  const Shape shape{700, 1031};  // 2.9 MB of float32: not a whole number of 2 MiB pages
  const int64_t n = elementCount(shape);
  std::vector<float> values(n);
  // The values are integers from -2000 to 2092, cycling every 4093 elements, so doubling is exact
  // and neighbouring elements differ.
  for (int64_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 4093) - 2000.0f;
  Graph g;
  Tensor x = g.placeholder(shape, DataType::Float32);
  CommandQueue queue(testDevice());
  std::vector<Tensor> targets{g.multiplication(x, g.constant(2.0, DataType::Float32))};
  const TensorData input = floatData(values, shape);
  const TensorData out = g.run(queue, {{x, input}}, targets).at(0);
  ASSERT_EQ(out.byteCount(), static_cast<size_t>(n) * 4);
  const std::vector<float> got = floatsOf(out);
  for (int64_t i : {int64_t{0}, n / 2, n - 1}) EXPECT_EQ(got[i], 2 * values[i]) << i;
  // The run must leave its input's values untouched.
  EXPECT_EQ(floatsOf(input), values);

  TensorData copy = out;
  // After mutableBytes, writing the copy's last element must leave out unchanged.
  reinterpret_cast<float*>(copy.mutableBytes())[n - 1] = 7.0f;
  EXPECT_EQ(floatsOf(copy)[n - 1], 7.0f);
  EXPECT_EQ(floatsOf(out)[n - 1], 2 * values[n - 1]) << "a copy written through changed the original";
  EXPECT_EQ(copy.readBytes().size(), out.byteCount());

  // Made from device, shape and type alone, the data must read as all zeros at this size too.
  const TensorData zero(testDevice(), shape, DataType::Float32);
  const std::vector<float> zeros = floatsOf(zero);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; }));
}

// Large data keeps its mapping for the next data of its size when it goes: the results of a
// compiled run come back in the memory of the last run's, and must be the new run's all the same.
TEST(Runs, LargeResultsOfARunAgainTakeTheLastRunsMemoryAndAreItsOwn) {
  const int64_t rows = 8192;  // 1 MiB of float16 and 2 MiB of float32
  const Shape shape{rows, 64};
  Graph g;
  Tensor x = g.placeholder(shape, DataType::Float32);
  Tensor y = g.multiplication(g.addition(x, g.constant(1.0, DataType::Float32)), x);
  std::vector<Tensor> targets{g.cast(y, DataType::Float16), g.addition(y, x)};
  Executable exe = g.compile(testDevice(), {{x, {shape, DataType::Float32}}}, targets);
  CommandQueue queue(testDevice());
  std::set<const std::byte*> lastRun;  // the memory of the last run's input and results
  for (float v : {3.0f, -0.5f, 0.25f}) {
    // Each pass makes a fresh input. The previous pass's input and results are destroyed when that
    // pass ends.
    std::vector<TensorData> in{floatData(std::vector<float>(size_t(rows * 64), v), shape)};
    const std::vector<TensorData> out = exe.run(queue, in);
    const std::vector<float> product = floatsOf(out[0]), sum = floatsOf(out[1]);
    ASSERT_EQ(product.size(), size_t(rows * 64));
    ASSERT_EQ(sum.size(), size_t(rows * 64));
    for (size_t i = 0; i < product.size(); ++i) {
      // The values 3, -0.5 and 0.25 give products 12, 0.25 and 0.3125 and sums 15, -0.25 and
      // 0.5625. All are exact in float16 too, so exact equality holds for both targets.
      ASSERT_EQ(product[i], (v + 1) * v) << "value " << v << ", element " << i;
      ASSERT_EQ(sum[i], (v + 1) * v + v) << "value " << v << ", element " << i;
    }
    if (!lastRun.empty()) {
      // From the second run on, both results must sit in memory the last run had. The value checks
      // above then prove that the reused memory holds this run's data.
      EXPECT_TRUE(lastRun.contains(out[0].bytes()) && lastRun.contains(out[1].bytes())) << "mapped anew";
    }
    lastRun = {in[0].bytes(), out[0].bytes(), out[1].bytes()};
  }
}

// Data made after a large result was dropped gets that result's memory, dirty, and must show its
// own bytes only.
struct AfterADroppedResult {
  const char* name;
  // A plain function pointer, which the captureless lambdas below convert to.
  TensorData (*make)(const TensorData& source);
  bool zeros;  // else the source's values
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const AfterADroppedResult& c, std::ostream* out) { *out << c.name; }

class LargeData : public ::testing::TestWithParam<AfterADroppedResult> {};

// The dropped result holds the values minus 7, which differs both from zeros and from the source's
// values. Leftover bytes therefore cannot pass for the made data's own.
TEST_P(LargeData, MadeInTheMemoryOfADroppedResultShowsItsOwnBytes) {
  const Shape shape{1024, 1024};  // 4 MiB of float32
  std::vector<float> values(size_t(elementCount(shape)));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1021) + 0.5f;
  const TensorData source = floatData(values, shape);
  const std::byte* dropped = nullptr;
  {
    Graph g;
    Tensor x = g.placeholder(shape, DataType::Float32);
    CommandQueue queue(testDevice());
    std::vector<Tensor> targets{g.addition(x, g.constant(-7.0, DataType::Float32))};
    // The result lives only in this scope; only its address is kept once it is gone.
    const TensorData result = g.run(queue, {{x, source}}, targets).at(0);
    ASSERT_EQ(floatsOf(result)[5], values[5] - 7);
    dropped = result.bytes();
  }
  const TensorData made = GetParam().make(source);
  // ASSERT, because the remaining checks test reused memory and say nothing if it was not reused.
  ASSERT_EQ(made.bytes(), dropped) << "the dropped result's memory was not kept for it";
  ASSERT_EQ(made.shape(), shape);
  EXPECT_EQ(floatsOf(made), GetParam().zeros ? std::vector<float>(values.size(), 0.0f) : values);
}

// Three ways to make data of the dropped result's size: zero-filled from shape and type, copied
// from a byte span, and a copy of the source made writable.
const AfterADroppedResult kAfterADroppedResult[] = {
    {"ZeroFilled", [](const TensorData& source) { return TensorData(testDevice(), source.shape(), source.dataType()); },
     true},
    {"CopiedFromBytes",
     [](const TensorData& source) {
       return TensorData(testDevice(), {source.bytes(), source.byteCount()}, source.shape(), source.dataType());
     },
     false},
    {"ACopyWrittenThrough",
     [](const TensorData& source) {
       TensorData copy = source;
       copy.mutableBytes();  // its own storage now, a copy of the shared one
       return copy;
     },
     false},
};

// Names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Runs, LargeData, ::testing::ValuesIn(kAfterADroppedResult),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runs, RepeatedRunsReuseAndStayCorrectAsTheGraphGrows) {
  Graph g;
  Tensor x = g.placeholder({2}, DataType::Float32);
  Tensor doubled = g.addition(x, x);
  CommandQueue queue(testDevice());
  std::vector<Tensor> first{doubled};
  for (float v : {1.0f, 5.0f}) {
    // The same targets run twice with different values, and both runs must be right.
    EXPECT_EQ(floatsOf(g.run(queue, {{x, floatData({v, -v}, {2})}}, first)[0]), (std::vector<float>{2 * v, -2 * v}));
  }
  // Nodes added after a cached compile are reachable from new targets.
  Tensor squared = g.multiplication(doubled, doubled);
  // squared is (2x)^2, so x = {3, 4} gives 36 and 64, and doubled gives 6 and 8.
  std::vector<Tensor> both{squared, doubled};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({3, 4}, {2})}}, both);
  EXPECT_EQ(floatsOf(out[0]), (std::vector<float>{36, 64}));
  EXPECT_EQ(floatsOf(out[1]), (std::vector<float>{6, 8}));
}

TEST(Runs, TargetsNeedOnlyTheirOwnFeeds) {
  Graph g;
  Tensor x = g.placeholder({1}, DataType::Float32);
  // Never fed, and the run must not ask for it, since no target depends on it.
  g.placeholder({1}, DataType::Float32, "unused");
  Tensor y = g.exponent(x);
  CommandQueue queue(testDevice());
  // A placeholder can be a target itself and comes back with its fed value.
  std::vector<Tensor> targets{y, x};
  std::vector<TensorData> out = g.run(queue, {{x, floatData({0}, {1})}}, targets);
  EXPECT_EQ(floatsOf(out[0]), std::vector<float>{1});
  EXPECT_EQ(floatsOf(out[1]), std::vector<float>{0});
}

std::vector<float> randomValues(Device& device, Shape shape, uint64_t seed, DataType type = DataType::Float16,
                                float mean = 0, float deviation = 1) {
  Graph g;
  // Built with no feeds, from a shape, {type, mean, deviation} and a seed.
  Tensor r = g.randomTensor(std::move(shape), {type, mean, deviation}, seed);
  CommandQueue queue(device);
  std::vector<Tensor> targets{r};
  return floatsOf(g.run(queue, {}, targets)[0]);
}

TEST(Runs, RandomTensorsDependOnlyOnTheSeed) {
  // Devices made with 1 and with 4 must give the same values for the same seed.
  Device one(1, ComputePrecision::Float32), many(4, ComputePrecision::Float32);
  const Shape latent{1, 64, 64, 4};
  std::vector<float> a = randomValues(one, latent, 42);
  EXPECT_EQ(a, randomValues(many, latent, 42));
  std::vector<float> b = randomValues(one, latent, 43);
  int equal = 0;
  for (size_t i = 0; i < a.size(); ++i) equal += a[i] == b[i];
  // Of the 64 x 64 x 4 = 16384 values, fewer than 200 may coincide between seeds 42 and 43.
  EXPECT_LT(equal, 200);
  // A prefix does not depend on the tensor's size.
  std::vector<float> small = randomValues(one, {10}, 42);
  // The first 10 values match those of the larger tensor with the same seed.
  EXPECT_TRUE(std::equal(small.begin(), small.end(), a.begin()));
  // Float16 is the default type here, so every value must already be a half value.
  for (float v : a) EXPECT_EQ(v, roundToHalf(v));
}

TEST(Runs, RandomTensorsAreNormal) {
  Device device(2, ComputePrecision::Float32);
  std::vector<float> v = randomValues(device, {200000}, 7, DataType::Float32, 3.0f, 2.0f);
  double sum = 0, squares = 0, beyondTwoSigma = 0;
  for (float x : v) {
    sum += x;
    squares += (x - 3.0) * (x - 3.0);
    // Two deviations is 4 here, and a normal distribution puts about 4.55% of samples beyond that
    // on either side.
    beyondTwoSigma += std::abs(x - 3.0) > 4.0;
  }
  const double mean = sum / v.size(), deviation = std::sqrt(squares / v.size());
  // With 200000 samples, the tolerances are 0.02 for the mean and deviation and 0.003 for the tail
  // share.
  EXPECT_NEAR(mean, 3.0, 0.02);
  EXPECT_NEAR(deviation, 2.0, 0.02);
  EXPECT_NEAR(beyondTwoSigma / v.size(), 0.0455, 0.003);
}

}  // namespace
}  // namespace tavik::engine
