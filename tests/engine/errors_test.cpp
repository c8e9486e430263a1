// Misuse is an EngineError with a message that says what went wrong, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::floatData;
using testing::testDevice;

struct BuildErrorCase {
  const char* name;
  std::function<void(Graph&)> build;
  // Each entry must appear somewhere in the error message as a substring.
  std::vector<std::string> mentions;  // what the message must name
};

// A call that returns normally is recorded as a failure; any exception other than EngineError
// escapes and fails the test.
void expectError(const std::function<void()>& f, const std::vector<std::string>& mentions, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const EngineError& e) {
    for (const std::string& m : mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << what << ": " << e.what();
  }
}

TEST(Errors, BuilderRejectsShapesThatDoNotFit) {
  auto p = [](Graph& g, Shape s, DataType t = DataType::Float32) { return g.placeholder(std::move(s), t); };
  const BuildErrorCase cases[] = {
      {"addition", [&](Graph& g) { g.addition(p(g, {2, 3}), p(g, {2})); }, {"addition", "[2, 3]", "[2]"}},
      {"mixed types", [&](Graph& g) { g.multiplication(p(g, {2}), p(g, {2}, DataType::Float16)); },
       {"multiplication", "float32", "float16"}},
      {"matrix product", [&](Graph& g) { g.matrixMultiplication(p(g, {2, 3}), p(g, {4, 5})); },
       {"matrixMultiplication", "[2, 3]", "[4, 5]"}},
      {"matrix batch", [&](Graph& g) { g.matrixMultiplication(p(g, {2, 2, 3}), p(g, {3, 3, 5})); },
       {"matrixMultiplication", "[2, 2, 3]", "[3, 3, 5]"}},
      {"convolution channels",
       [&](Graph& g) { g.convolution2D(p(g, {1, 8, 8, 4}), p(g, {8, 3, 3, 3}), {}); },
       {"convolution2D", "[1, 8, 8, 4]", "[8, 3, 3, 3]"}},
      {"convolution too small", [&](Graph& g) { g.convolution2D(p(g, {1, 2, 2, 1}), p(g, {1, 1, 3, 3}), {}); },
       {"convolution2D", "[1, 2, 2, 1]"}},
      {"reshape count", [&](Graph& g) { g.reshape(p(g, {2, 3}), {4, 2}); }, {"reshape", "[2, 3]", "[4, 2]"}},
      {"broadcast", [&](Graph& g) { g.broadcast(p(g, {3}), {2, 2}); }, {"broadcast", "[3]", "[2, 2]"}},
      {"concat", [&](Graph& g) {
         std::vector<Tensor> parts{p(g, {2, 3}), p(g, {3, 3})};
         g.concat(parts, 1);
       }, {"concat", "[2, 3]", "[3, 3]"}},
      {"split", [&](Graph& g) { g.split(p(g, {2, 5}), 2, 1); }, {"split", "[2, 5]"}},
      {"slice", [&](Graph& g) { g.slice(p(g, {4}), 0, 3, 2); }, {"slice", "[4]"}},
      {"axis", [&](Graph& g) { g.softMax(p(g, {4, 4}), 2); }, {"softMax", "[4, 4]"}},
      {"transpose axis", [&](Graph& g) { g.transpose(p(g, {4, 4}), 0, -3); }, {"transpose", "[4, 4]"}},
      {"gather indices", [&](Graph& g) { g.gatherAlongAxis(0, p(g, {4}), p(g, {2}, DataType::Float32)); },
       {"gatherAlongAxis", "int32"}},
      {"gather shape", [&](Graph& g) { g.gatherAlongAxis(1, p(g, {2, 4}), p(g, {3, 1}, DataType::Int32)); },
       {"gatherAlongAxis", "[3, 1]", "[2, 4]"}},
      {"normalization", [&](Graph& g) {
         Tensor x = p(g, {2, 4});
         g.normalization(x, p(g, {3}), p(g, {1}), p(g, {1}), p(g, {1}), 1e-5f);
       }, {"normalization", "[2, 4]", "[3]"}},
      {"clamp", [&](Graph& g) { g.clamp(p(g, {4}), p(g, {3}), p(g, {1})); }, {"clamp", "[4]", "[3]"}},
      {"constant bytes", [&](Graph& g) { g.constant(std::vector<std::byte>(6), Shape{2, 2}, DataType::Float16); },
       {"constant", "8", "6"}},
      {"non-positive dimension", [&](Graph& g) { g.placeholder({2, 0}, DataType::Float32); }, {"placeholder", "[2, 0]"}},
      {"integer exponent", [&](Graph& g) { g.exponent(p(g, {2}, DataType::Int32)); }, {"exponent", "int32"}},
      {"resize rank", [&](Graph& g) { g.resizeNearest(p(g, {4, 4}), 8, 8, true, false); }, {"resizeNearest", "[4, 4]"}},
      {"other graph", [&](Graph& g) {
         Graph other;
         // A tensor from another graph is refused, and the message must mention the graph.
         g.sigmoid(other.placeholder({1}, DataType::Float32));
       }, {"sigmoid", "graph"}},
  };
  for (const auto& c : cases) {
    Graph g;
    // A fresh Graph for each case, so one case's failure leaves nothing behind for the next.
    expectError([&] { c.build(g); }, c.mentions, c.name);
  }
}

// Sizes past 64 bits, which would wrap (undefined for signed integers) and then describe a small
// tensor or none at all.
TEST(Errors, BuilderRefusesSizesPastSixtyFourBits) {
  auto p = [](Graph& g, Shape s, DataType t = DataType::Float32) { return g.placeholder(std::move(s), t); };
  constexpr int64_t k2to31 = int64_t{1} << 31, k2to40 = int64_t{1} << 40, k2to62 = int64_t{1} << 62;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const BuildErrorCase cases[] = {
      {"elements", [&](Graph& g) { p(g, {k2to40, k2to40}, DataType::UInt8); }, {"placeholder", "too large"}},
      {"bytes", [&](Graph& g) { p(g, {k2to62}); }, {"placeholder", "float32 [4611686018427387904]", "too large"}},
      {"constant", [&](Graph& g) { g.constant(std::vector<std::byte>(4), Shape{k2to62, 4}, DataType::Float32); },
       {"constant", "too large"}},
      {"splat constant", [&](Graph& g) { g.constant(1.0, Shape{k2to62, 4}, DataType::Float32); },
       {"constant", "too large"}},
      {"broadcast", [&](Graph& g) { g.broadcast(p(g, {1}), {k2to62, 2}); }, {"broadcast", "too large"}},
      {"reshape", [&](Graph& g) { g.reshape(p(g, {4}), {-1, k2to62, 4}); }, {"reshape", "[4]"}},
      {"matrix product", [&](Graph& g) { g.matrixMultiplication(p(g, {k2to31, 1}), p(g, {1, k2to31})); },
       {"matrixMultiplication", "too large"}},
      {"concat", [&](Graph& g) {
         std::vector<Tensor> parts{p(g, {k2to62}, DataType::UInt8), p(g, {k2to62}, DataType::UInt8)};
         // Together the two parts have 2^63 elements, one more than int64 can hold.
         g.concat(parts, 0);
       }, {"concat", "64 bits"}},
      {"slice", [&](Graph& g) { g.slice(p(g, {4}), 0, 2, kMax); }, {"slice", "[4]"}},
      {"dilated kernel", [&](Graph& g) {
         Convolution2DDescriptor d;
         d.dilationY = 1 << 30;
         // A kernel height of 2^40 dilated by 2^30 spans about 2^70 rows.
         g.convolution2D(p(g, {1, 4, 4, 1}), p(g, {1, 1, k2to40, 1}), d);
       }, {"convolution2D", "kernel larger"}},
      {"resize", [&](Graph& g) { g.resizeNearest(p(g, {1, 1, 1, 1}), k2to40, k2to40, true, false); },
       {"resizeNearest", "too large"}},
  };
  for (const auto& c : cases) {
    Graph g;
    expectError([&] { c.build(g); }, c.mentions, c.name);
  }
  // TensorData checks its size as well, separately from the graph builder.
  expectError([&] { TensorData(testDevice(), {k2to62, 4}, DataType::Float32); }, {"tensor data", "too large"},
              "tensor data");
}

// oneDNN sizes a convolution's work in 32-bit ints: 65536 x 65536 positions are zero to it, and
// setting up the primitive divides by that.
TEST(Errors, ConvolutionTooLargeForOneDnnIsRefusedWhenCompiled) {
  Graph g;
  const Tensor x = g.placeholder({1, 65536, 65536, 3}, DataType::Float32);
  // 8 x 3 x 3 x 3 float32 values are 864 bytes, exactly the weight's size.
  const Tensor w = g.constant(std::vector<std::byte>(8 * 3 * 3 * 3 * 4), Shape{8, 3, 3, 3}, DataType::Float32);
  Convolution2DDescriptor same;
  same.paddingTop = same.paddingBottom = same.paddingLeft = same.paddingRight = 1;
  // Building the graph succeeds; the refusal has to come at compile time.
  const Tensor y = g.convolution2D(x, w, same);
  expectError([&] { g.compile(testDevice(), {{x, {x.shape(), DataType::Float32}}}, {&y, 1}); },
              {"convolution", "[1, 65536, 65536, 3]", "2^31"}, "convolution of 65536 x 65536");
}

TEST(Errors, BadFeedsAndTargets) {
  Graph g;
  Tensor x = g.placeholder({2}, DataType::Float16, "x");
  Tensor y = g.placeholder({2}, DataType::Float16, "y");
  Tensor sum = g.addition(x, y);
  Graph other;
  Tensor stranger = other.placeholder({2}, DataType::Float16);
  CommandQueue queue(testDevice());
  const TensorData good = floatData({1, 2}, {2}, DataType::Float16);
  std::vector<Tensor> targets{sum};
  std::vector<Tensor> foreign{stranger};

  // The error must name y, which has not been fed, both as "%1" and by its given name.
  expectError([&] { g.run(queue, {{x, good}}, targets); }, {"not fed", "%1", "\"y\""}, "missing feed");
  expectError([&] { g.run(queue, {{x, good}, {y, floatData({1, 2, 3}, {3}, DataType::Float16)}}, targets); },
              {"\"y\"", "[3]", "[2]"}, "wrong shape");
  expectError([&] { g.run(queue, {{x, good}, {y, floatData({1, 2}, {2})}}, targets); }, {"\"y\"", "float32"},
              "wrong type");
  expectError([&] { g.run(queue, {{x, good}, {y, good}}, foreign); }, {"target", "not a tensor of this graph"},
              "unknown target");
  // Only placeholders can be fed; sum is a computed result.
  expectError([&] { g.run(queue, {{x, good}, {sum, good}}, targets); }, {"not a placeholder"}, "feeding a result");
  expectError([&] { g.run(queue, {{x, good}, {x, good}}, targets); }, {"fed twice"}, "duplicate feed");

  // A compiled executable takes its inputs by position, in the order of the feed types: x first,
  // then y.
  Executable exe = g.compile(testDevice(), {{x, {{2}, DataType::Float16}}, {y, {{2}, DataType::Float16}}}, targets);
  std::vector<TensorData> one{good};
  expectError([&] { exe.run(queue, one); }, {"takes 2 inputs", "got 1"}, "too few inputs");
  std::vector<TensorData> wrong{good, floatData({1, 2}, {2})};
  // Input 1 is y, which is given float32 data where float16 is expected.
  expectError([&] { exe.run(queue, wrong); }, {"input 1", "float16 [2]", "float32 [2]"}, "wrong input type");
  // A default-constructed Executable that was never compiled.
  Executable never;
  expectError([&] { never.run(queue, one); }, {"never compiled"}, "empty executable");
}

TEST(Errors, TensorDataNeedsExactlyItsBytes) {
  std::vector<std::byte> bytes(7);
  // A 2 x 2 float16 needs exactly 8 bytes, so both 7 and 9 are refused.
  expectError([&] { TensorData(testDevice(), bytes, {2, 2}, DataType::Float16); }, {"8", "7", "[2, 2]"}, "too few");
  std::vector<std::byte> more(9);
  expectError([&] { TensorData(testDevice(), more, {2, 2}, DataType::Float16); }, {"8", "9"}, "too many");
  TensorData zero(testDevice(), {3}, DataType::Int32);
  // Built from a shape alone, the data is zero-filled: three int32 values give 12 zero bytes.
  EXPECT_EQ(zero.readBytes(), std::vector<std::byte>(12));
}

}  // namespace
}  // namespace tavik::engine
