// The element-wise loop over the layouts it cuts into blocks differently: long rows in pieces,
// short rows several to a block, strided outputs (a part of a concatenation), broadcast
// operands. Each case runs through both executors and must give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "test_support.h"

namespace tavik::engine {
namespace {

using testing::floatBytes;

// Values that reach the rules' corners: halves, negative zero, NaN, out of a byte's range.
std::vector<float> awkwardValues(int64_t n, uint32_t seed) {
  // A fixed seed per call, so a rerun feeds the same values.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-300.0f, 300.0f);
  const float corners[] = {0.5f, -0.5f, 2.5f, -2.5f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                           255.5f, -1e10f, 1e10f, 0.49999997f};
  std::vector<float> v(n);
  // Every seventh element, starting at index 3, is a corner value, taken in turn: index 3 gets
  // 0.5, index 10 gets -0.5, and after eleven corners the cycle starts over; the rest are uniform
  // in -300..300.
  for (int64_t i = 0; i < n; ++i) v[i] = i % 7 == 3 ? corners[(i / 7) % std::size(corners)] : uniform(random);
  return v;
}

// Placeholders fed with awkward values (constants would be folded away before the loop runs).
struct Inputs {
  Graph& g;
  Feeds feeds;
  Tensor operator()(Shape shape) {
    Tensor t = g.placeholder(shape, DataType::Float32);
    // The first placeholder gets seed 1 and the next seed 2, so every placeholder has its own
    // deterministic values.
    const auto seed = static_cast<uint32_t>(feeds.size() + 1);
    feeds.push_back({t, testing::floatData(awkwardValues(elementCount(shape), seed), shape)});
    return t;
  }
};

// A one-element [1] constant that broadcasts against any shape.
Tensor scalar(Graph& g, double value) { return g.constant(value, Shape{1}, DataType::Float32); }

// As the preview head makes it: clamp to 0..1, x255, round, uint8, then an opaque alpha channel.
Tensor rgba(Graph& g, Tensor colour) {
  // Dividing by 255 brings the -300..300 inputs mostly outside 0..1, so the clamp actually cuts
  // values.
  Tensor c = g.clamp(g.multiplication(colour, scalar(g, 1.0 / 255.0)), scalar(g, 0.0), scalar(g, 1.0));
  c = g.cast(g.round(g.multiplication(c, scalar(g, 255.0))), DataType::UInt8);
  Shape alphaShape = colour.shape();
  alphaShape.back() = 1;
  const std::array<Tensor, 2> parts{c, g.constant(255.0, alphaShape, DataType::UInt8)};
  // Joins on the last axis, so a [1, 37, 29, 3] colour becomes [1, 37, 29, 4].
  return g.concat(parts, static_cast<int>(alphaShape.size()) - 1);
}

struct LayoutCase {
  const char* name;
  std::function<Tensor(Graph&, Inputs&)> build;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ElementwiseLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ElementwiseLayouts, BothExecutorsGiveTheSameBytes) {
  Graph g;
  Inputs in{g, {}};
  // Each builder returns one tensor, which is the only target.
  std::vector<Tensor> targets{GetParam().build(g, in)};
  CommandQueue queue(testing::testDevice());
  FeedTypes types;
  std::vector<TensorData> data;
  for (const auto& [t, d] : in.feeds) {
    types.push_back({t, {d.shape(), d.dataType()}});
    data.push_back(d);
  }
  // at(0) takes the single output, and throws if none comes back.
  const TensorData want = g.compile(testing::testDevice(), types, targets, {Executor::Reference}).run(queue, data).at(0);
  const Executable optimised = g.compile(testing::testDevice(), types, targets, {Executor::Optimised});
  const TensorData got = optimised.run(queue, data).at(0);
  ASSERT_EQ(got.shape(), want.shape());
  ASSERT_EQ(got.dataType(), want.dataType());
  // Shape, type and byte count must all match before the element-by-element loop, which trusts got
  // and want to be the same length.
  ASSERT_EQ(got.byteCount(), want.byteCount());
  const size_t size = elementSize(want.dataType());
  int reported = 0;
  for (size_t i = 0; i < got.byteCount() / size; ++i) {
    const std::byte* a = got.bytes() + i * size;
    const std::byte* b = want.bytes() + i * size;
    if (std::memcmp(a, b, size) == 0) continue;
    if (want.dataType() == DataType::Float32) {
      float x, y;
      std::memcpy(&x, a, 4), std::memcpy(&y, b, 4);
      // Two float32 NaNs count as equal even when their bits differ.
      if (std::isnan(x) && std::isnan(y)) continue;
    }
    // Only the first five differing elements are reported, each with the optimised plan, so a
    // broken layout does not flood the log.
    if (reported++ < 5) ADD_FAILURE() << "element " << i << " differs\n" << optimised.dumpPlan();
  }
}

const LayoutCase kLayouts[] = {
    {"rgba_of_odd_sized_picture", [](Graph& g, Inputs& in) { return rgba(g, in({1, 37, 29, 3})); }},
    {"rgba_of_resized_picture",
     [](Graph& g, Inputs& in) { return rgba(g, g.resizeNearest(in({1, 9, 7, 3}), 72, 56, true, false)); }},
    {"long_rows_in_pieces_with_a_short_last_one",
     [](Graph& g, Inputs& in) { return g.addition(in({3, 1100}), in({1100})); }},
    {"short_rows_broadcast_along_the_last_axis",
     [](Graph& g, Inputs& in) { return g.multiplication(in({300, 5}), in({300, 1})); }},
    {"scalar_chain_over_a_long_row",
     [](Graph& g, Inputs& in) {
       Tensor x = in({1, 4, 33, 35});
       // A one-element value computed inside the loop and broadcast over the whole [1, 4, 33, 35]
       // tensor.
       Tensor a = g.squareRoot(g.maximum(in({1}), scalar(g, 0.0)));
       return g.addition(g.division(g.subtraction(x, a), scalar(g, 3.0)), g.squareRoot(x));
     }},
    {"one_value_from_one_value", [](Graph& g, Inputs& in) { return g.addition(g.squareRoot(in({1})), scalar(g, 1.0)); }},
    {"transposed_operand", [](Graph& g, Inputs& in) { return g.round(g.addition(g.transpose(in({70, 33}), 0, 1),
                                                                    in({33, 70}))); }},
    {"copy_of_a_transposed_view", [](Graph& g, Inputs& in) { return g.reshape(g.transpose(in({5, 3, 700}), 1, 2),
                                                                  {5 * 700 * 3}); }},
    {"loop_written_into_the_middle_of_a_concatenation",
     [](Graph& g, Inputs& in) {
       // The square-root part lands at offsets 3 to 7 of the 9-wide last axis, so its loop writes
       // with a row stride of 9.
       const std::array<Tensor, 3> parts{in({2, 6, 3}), g.squareRoot(in({2, 6, 5})),
                                         in({2, 6, 1})};
       return g.concat(parts, 2);
     }},
    {"loop_with_a_second_reader_beside_its_concatenation",
     [](Graph& g, Inputs& in) {
       Tensor t = g.multiplication(in({4, 3}), scalar(g, 2.0));
       const std::array<Tensor, 2> parts{t, in({4, 3})};
       // t feeds two concatenations, so it has more than one reader.
       return g.addition(g.concat(parts, 1), g.concat(std::array<Tensor, 2>{t, t}, 1));
     }},
    {"saturating_casts",
     [](Graph& g, Inputs& in) {
       Tensor x = in({3, 333});
       // Inputs reach 300 in size, and 300 x 1e7 = 3e9 is past int32's largest value, while
       // corners of 1e10 and NaN go further.
       Tensor i = g.cast(g.multiplication(x, scalar(g, 1e7)), DataType::Int32);
       // The uint8 cast sees negative numbers, NaN and 255.5 among its inputs.
       return g.addition(g.cast(g.cast(x, DataType::UInt8), DataType::Int32), i);
     }},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ElementwiseLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::engine
