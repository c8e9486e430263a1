// The optimised plan against the reference interpreter: a table of small graphs that exercise
// each kind of step and layout, and seeded random graphs of every operation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "differential_support.h"

namespace tavik::engine {
namespace {

using testing::Built;
using testing::expectExecutorsAgree;
using testing::floatData;
using testing::input;
using testing::testDevice;
using testing::weights;

// Each case pairs a name with a builder that fills a fresh Graph and returns its feeds and
// targets; the name is both the failure message and, after testName, the generated test's name.
struct GraphCase {
  const char* name;
  std::function<Built(Graph&)> build;
};

// Every builder feeds placeholders through input(), so the reference and optimised executors
// receive identical seeded values in feed order.
const GraphCase kCases[] = {
    {"element-wise chain with broadcast operands",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 3, 5});
       // The [5] weight broadcasts along the last axis of [2, 3, 5] and the [3, 1] weight along
       // the middle one, so a single chain mixes two broadcast patterns.
       Tensor y = g.sigmoid(g.multiplication(g.addition(x, weights(g, {5}, DataType::Float32, 2)),
                                             weights(g, {3, 1}, DataType::Float32, 3)));
       b.targets = {g.tanh(g.subtraction(y, g.constant(0.5, DataType::Float32)))};
       return b;
     }},
    {"float16 values rounded where the graph casts",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {4, 7}, DataType::Float16);
       Tensor t = g.multiplication(x, g.constant(0.7071067811865475, DataType::Float16));
       Tensor e = g.multiplication(g.addition(g.erf(t), g.constant(1.0, DataType::Float16)),
                                   g.constant(0.5, DataType::Float16));
       // The second target casts float16 up to float32 and back, which must give x's values again
       // in both executors.
       b.targets = {g.multiplication(x, e), g.cast(g.cast(x, DataType::Float32), DataType::Float16)};
       return b;
     }},
    {"matrix product with a transposed weight and a transposed activation",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 6, 8}, DataType::Float16);
       Tensor w = weights(g, {5, 8}, DataType::Float16, 4);
       // y is [2, 6, 8] times [8, 5], giving [2, 6, 5]; z is [2, 8, 6] times [2, 6, 3], giving [2,
       // 8, 3], with the second input on its own seed 9 so its values differ from x.
       Tensor y = g.matrixMultiplication(x, g.transpose(w, 0, 1));
       Tensor z = g.matrixMultiplication(g.transpose(x, 1, 2), input(g, b, {2, 6, 3}, DataType::Float16, 9));
       b.targets = {y, z};
       return b;
     }},
    {"attention in batched heads",
     [](Graph& g) {
       Built b;
       Tensor q = input(g, b, {2, 4, 9, 8}, DataType::Float16, 1);
       Tensor k = input(g, b, {2, 4, 7, 8}, DataType::Float16, 2);
       Tensor v = input(g, b, {2, 4, 7, 8}, DataType::Float16, 3);
       // Scores come out [2, 4, 9, 7]: nine queries against seven keys in each of four heads,
       // scaled before the softmax over the last axis.
       Tensor scores = g.multiplication(g.matrixMultiplication(q, g.transpose(k, 2, 3)),
                                        g.constant(0.35355339, DataType::Float16));
       b.targets = {g.matrixMultiplication(g.softMax(scores, -1), v)};
       return b;
     }},
    {"softmax over a middle axis",
     [](Graph& g) {
       Built b;
       b.targets = {g.softMax(input(g, b, {3, 5, 4}), 1)};
       return b;
     }},
    {"convolutions: padded, strided, grouped, through transposed weights",
     [](Graph& g) {
       Built b;
       // NHWC input with six channels; the weights are laid out [output, input, kernel height,
       // kernel width].
       Tensor x = input(g, b, {2, 9, 7, 6}, DataType::Float16);
       const Convolution2DDescriptor same = testing::same3x3();
       Convolution2DDescriptor strided = same;
       strided.strideX = strided.strideY = 2;
       Convolution2DDescriptor grouped;
       grouped.groups = 3;
       Tensor a = g.convolution2D(x, weights(g, {4, 6, 3, 3}, DataType::Float16, 5), same);
       // Stride 2 with padding 1 on a 9 x 7 image gives (9 + 2 - 3) / 2 + 1 = 5 rows and (7 + 2 -
       // 3) / 2 + 1 = 4 columns.
       Tensor c = g.convolution2D(x, weights(g, {4, 6, 3, 3}, DataType::Float16, 6), strided);
       // Three groups of two input channels each, so each 1x1 weight sees two channels and six
       // outputs come out.
       Tensor d = g.convolution2D(x, weights(g, {6, 2, 1, 1}, DataType::Float16, 7), grouped);
       // A [6, 4, 1, 1] weight transposed to [4, 6, 1, 1] reaches the convolution as a view rather
       // than a stored layout.
       Tensor w = g.transpose(weights(g, {6, 4, 1, 1}, DataType::Float16, 8), 0, 1);
       Tensor e = g.convolution2D(x, w, {});
       b.targets = {a, c, d, e};
       return b;
     }},
    {"group norm: reshape, mean and variance over two axes, normalisation",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {1, 4, 4, 12}, DataType::Float16);
       // Sixteen positions, three groups of four channels; mean and variance run over axes 1 and
       // 3, leaving one pair per group.
       Tensor r = g.reshape(x, {1, 16, 3, 4});
       Tensor m = g.mean(r, {1, 3});
       Tensor v = g.variance(r, {1, 3});
       Tensor n = g.normalization(r, m, v, g.constant(1.0, DataType::Float16), g.constant(0.0, DataType::Float16), 1e-5f);
       Tensor back = g.reshape(n, {1, 4, 4, 12});
       Tensor y = g.addition(g.multiplication(back, weights(g, {12}, DataType::Float16, 3)),
                             weights(g, {12}, DataType::Float16, 4));
       // y times sigmoid(y), the activation that follows the group norm.
       b.targets = {g.multiplication(y, g.sigmoid(y))};
       return b;
     }},
    {"layer norm over the last axis",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 5, 16});
       b.targets = {g.normalization(x, g.mean(x, {2}), g.variance(x, {2}), weights(g, {16}, DataType::Float32, 2),
                                    weights(g, {16}, DataType::Float32, 3), 1e-5f)};
       return b;
     }},
    {"split, slice, concat and a transposed target",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 6, 4});
       // Three parts of [2, 2, 4] along axis 1; the slice takes row 3 alone as [2, 1, 4], so the
       // concatenation is [2, 5, 4] and parts[1] is returned directly as a target.
       std::vector<Tensor> parts = g.split(x, 3, 1);
       std::vector<Tensor> joined{g.sigmoid(parts[2]), parts[0], g.slice(x, 1, 3, 1)};
       b.targets = {g.concat(joined, 1), g.transpose(x, 0, 2), parts[1]};
       return b;
     }},
    {"gather, resize and integer arithmetic",
     [](Graph& g) {
       Built b;
       // Every id lies within the table's four rows, so the gather never reads outside it.
       std::vector<int32_t> ids{2, 0, 3, 3, 1, 0};
       Tensor tokens = g.placeholder({2, 3}, DataType::Int32);
       b.feeds.push_back({tokens, testing::intData(ids, {2, 3})});
       Tensor table = weights(g, {1, 4, 5}, DataType::Float16, 3);
       Tensor picked = g.gatherAlongAxis(1, g.broadcast(table, {2, 4, 5}),
                                         g.broadcast(g.expandDims(tokens, -1), {2, 3, 5}));
       Tensor image = input(g, b, {1, 3, 2, 2}, DataType::Float16);
       // max(0, ids - 2) turns {2, 0, 3, 3, 1, 0} into {0, 0, 1, 1, 0, 0}, exercising integer
       // subtraction and maximum.
       Tensor step = g.maximum(g.constant(0.0, DataType::Int32), g.subtraction(tokens, g.constant(2.0, DataType::Int32)));
       // The same 3 x 2 image is resized up to 6 x 4 and down to 2 x 1.
       b.targets = {picked, g.resizeNearest(image, 6, 4, true, false), g.resizeNearest(image, 2, 1, true, false), step};
       return b;
     }},
    {"the picture tail: clamp, scale, round, cast to uint8, concat with alpha",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {1, 3, 3, 3}, DataType::Float16);
       Tensor c = g.clamp(g.multiplication(g.addition(x, g.constant(1.0, DataType::Float16)), g.constant(0.6, DataType::Float16)),
                          g.constant(0.0, Shape{1}, DataType::Float16), g.constant(1.0, Shape{1}, DataType::Float16));
       Tensor bytes = g.cast(g.round(g.multiplication(c, g.constant(255.0, DataType::Float16))), DataType::UInt8);
       // The alpha constant is [1, 3, 3, 1] of 255, so concatenating on axis 3 gives a [1, 3, 3,
       // 4] uint8 picture.
       std::vector<Tensor> rgba{bytes, g.constant(255.0, Shape{1, 3, 3, 1}, DataType::UInt8)};
       b.targets = {g.concat(rgba, 3)};
       return b;
     }},
    {"constants folded: casts, broadcasts and arithmetic of constants; random noise",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {3, 4});
       Tensor coefficients = g.cast(weights(g, {4}, DataType::Float16, 5), DataType::Float32);
       Tensor folded = g.exponent(g.multiplication(coefficients, g.constant(-2.0, DataType::Float32)));
       // The noise carries fixed seed 99, so both executors are expected to draw the same values.
       Tensor noise = g.randomTensor({3, 4}, {DataType::Float32, 0.0f, 1.0f}, 99);
       // folded is also a target by itself, so the folded constant's values are compared directly
       // as well as through the sum.
       b.targets = {g.addition(g.multiplication(x, g.broadcast(folded, {3, 4})), noise), folded};
       return b;
     }},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class SmallGraphs : public ::testing::TestWithParam<GraphCase> {};

TEST_P(SmallGraphs, ExecutorsAgree) {
  Graph g;
  // Each case builds into its own Graph, so no tensors are shared between cases.
  Built built = GetParam().build(g);
  expectExecutorsAgree(g, built, GetParam().name);
}

// Test names come from the descriptions with every non-alphanumeric character replaced by an
// underscore.
INSTANTIATE_TEST_SUITE_P(Differential, SmallGraphs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return testing::testName(info.param.name); });

// Random graphs of bounded values: every operation the builder has, random shapes with
// broadcasting, views and reductions mixed in.
class RandomGraph {
 public:
  // The same seed always produces the same graph and the same feed values, since every choice and
  // every value seed comes from random_.
  explicit RandomGraph(uint32_t seed) : random_(seed) {}

  Built build(Graph& g) {
    Built b;
    // The first input has rank 1 to 4 with each dimension between 1 and 5, in float16 or float32.
    const int rank = pick(1, 4);
    Shape shape;
    for (int i = 0; i < rank; ++i) shape.push_back(pick(1, 5));
    pool_.push_back(input(g, b, shape, pick(0, 1) ? DataType::Float16 : DataType::Float32, random_()));
    const int operations = pick(3, 9);
    for (int i = 0; i < operations; ++i) pool_.push_back(step(g, b));
    // The last step is always a target; a second target is drawn from pool indices 1 to size - 2,
    // skipping the first placeholder and the last step.
    b.targets = {pool_.back()};
    if (pool_.size() > 2) b.targets.push_back(pool_[pick(1, static_cast<int>(pool_.size()) - 2)]);
    return b;
  }

 private:
  // Both bounds are inclusive, so pick(0, 1) is a coin toss.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Steps may build on any earlier tensor, not only the latest one, so the graphs branch instead
  // of forming a single chain.
  Tensor any() { return pool_[pick(0, static_cast<int>(pool_.size()) - 1)]; }

  // A shape that broadcasts against `shape`: some axes 1, maybe fewer leading axes.
  Shape partnerShape(const Shape& shape) {
    // Drops either no leading axes or between 0 and rank - 1 of them, so at least one axis is
    // always left; from [2, 3, 5], dropping one axis leaves [3, 5].
    Shape s(shape.begin() + pick(0, static_cast<int>(shape.size()) - 1) * pick(0, 1), shape.end());
    for (int64_t& d : s)
      if (pick(0, 2) == 0) d = 1;
    return s;
  }

  Tensor partner(Graph& g, Built& b, const Tensor& x) {
    Shape s = partnerShape(x.shape());
    // The partner is either a constant weight or a fed placeholder, so broadcasting is exercised
    // with both constant and fed operands.
    if (pick(0, 1)) return weights(g, s, x.dataType(), random_());
    return input(g, b, s, x.dataType(), random_());
  }

  Tensor step(Graph& g, Built& b) {
    Tensor x = any();
    const Shape& s = x.shape();
    const int rank = x.rank();
    // Values 0 to 16 select the explicit cases, and 17 selects the default case.
    switch (pick(0, 17)) {
      case 0: return g.addition(x, partner(g, b, x));
      case 1: return g.subtraction(partner(g, b, x), x);
      case 2: return g.multiplication(x, partner(g, b, x));
      case 3: return g.maximum(x, partner(g, b, x));
      case 4: return g.division(x, g.addition(g.multiplication(partner(g, b, x), partner(g, b, x)),
                                              g.constant(1.0, x.dataType())));
      case 5: {
        switch (pick(0, 5)) {
          case 0: return g.sigmoid(x);
          case 1: return g.tanh(x);
          case 2: return g.erf(x);
          case 3: return g.sin(x);
          case 4: return g.cos(x);
          // The exponent is applied to tanh's output, which lies between -1 and 1, so it stays
          // bounded.
          default: return g.exponent(g.tanh(x));
        }
      }
      // Adding 0.1 to x squared keeps the square root's argument at 0.1 or more.
      case 6: return g.squareRoot(g.addition(g.multiplication(x, x), g.constant(0.1, x.dataType())));
      // One bound is a scalar constant and the other a [1]-shaped one, so clamp sees both forms.
      case 7: return g.clamp(x, g.constant(-0.5, x.dataType()), g.constant(0.5, Shape{1}, x.dataType()));
      case 8: return g.cast(x, x.dataType() == DataType::Float16 ? DataType::Float32 : DataType::Float16);
      // The two axes are drawn independently; a rank-1 tensor gets a new leading axis instead.
      case 9: return rank >= 2 ? g.transpose(x, pick(0, rank - 1), pick(0, rank - 1)) : g.expandDims(x, 0);
      case 10: {
        Shape flat{elementCount(s)};
        // Either flattens everything to one axis or inserts an axis anywhere from -rank - 1 to
        // rank.
        return pick(0, 1) ? g.reshape(x, flat) : g.expandDims(x, pick(-rank - 1, rank));
      }
      case 11: {
        const int axis = pick(0, rank - 1);
        // start lies within the axis and the length runs from 1 to the remaining size, so the
        // slice always fits; for a dimension of 5 and start 3, the length is 1 or 2.
        const int64_t start = pick(0, static_cast<int>(s[axis]) - 1);
        return g.slice(x, axis, start, pick(1, static_cast<int>(s[axis] - start)));
      }
      case 12: {
        std::vector<Tensor> parts{x, g.sigmoid(x)};
        // Joining x with sigmoid(x) doubles the chosen axis, which may be given as a negative
        // index.
        return g.concat(parts, pick(-rank, rank - 1));
      }
      case 13: {
        std::vector<int> axes{pick(0, rank - 1)};
        // The second axis is drawn independently of the first.
        if (rank > 1 && pick(0, 1)) axes.push_back(pick(0, rank - 1));
        return pick(0, 1) ? g.mean(x, axes) : g.variance(x, axes);
      }
      case 14: return g.softMax(x, pick(-rank, rank - 1));
      case 15: {
        // A product over the last axis with a random right-hand side.
        const int64_t k = s.back();
        Shape right{k, pick(1, 6)};
        // For rank 3 or more the right side may take a batch axis equal to x's axis rank - 3; for
        // x of [2, 3, 4, 5] that gives [3, 5, n].
        if (rank >= 3 && pick(0, 1)) right.insert(right.begin(), s[rank - 3]);
        // A rank-1 x of [k] becomes [1, k] so the product has a row to work on.
        Tensor m = rank >= 2 ? x : g.expandDims(x, 0);
        return g.matrixMultiplication(m, pick(0, 1) ? weights(g, right, x.dataType(), random_())
                                                    : input(g, b, right, x.dataType(), random_()));
      }
      case 16: {
        Shape target = s;
        // A new leading axis of 1 to 3 copies.
        target.insert(target.begin(), pick(1, 3));
        return g.broadcast(x, target);
      }
      default: {
        // Below rank 4, a normalization over the last axis with broadcast partners as scale and
        // shift and an epsilon of 1e-3.
        if (rank != 4) return g.normalization(x, g.mean(x, {-1}), g.variance(x, {-1}), partner(g, b, x),
                                              partner(g, b, x), 1e-3f);
        // Rank-4 tensors are resized to a random size between 1 and 6 in each dimension, with both
        // flags drawn at random.
        return g.resizeNearest(x, pick(1, 6), pick(1, 6), pick(0, 1), pick(0, 1));
      }
    }
  }

  // One generator serves both the structural choices and the seeds passed to weights and inputs.
  std::mt19937 random_;
  // Every tensor made so far; index 0 is the first input.
  std::vector<Tensor> pool_;
};

// All passes, then each optional one switched off in turn: a rule's result must not be what
// makes a plan right.
class SeededRandomGraphs : public ::testing::TestWithParam<std::string> {};

TEST_P(SeededRandomGraphs, ExecutorsAgree) {
  PassSwitches switches;
  // An empty parameter leaves every pass on.
  if (!GetParam().empty()) switches.disabled = {GetParam()};
  // Three hundred seeds per parameter, each seed a separate graph.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Graph g;
    RandomGraph generator(seed);
    Built built = generator.build(g);
    expectExecutorsAgree(g, built, "random graph " + std::to_string(seed), testDevice(), 1.0f, switches);
    if (::testing::Test::HasFailure()) break;  // one failing graph is enough to read
  }
}

std::vector<std::string> passesToSwitchOff() {
  // The empty name comes first and stands for the run with all passes on; each optional pass then
  // gets its own run with that pass switched off.
  std::vector<std::string> names{""};
  for (const PassName& pass : compilerPasses())
    if (pass.optional) names.push_back(pass.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Differential, SeededRandomGraphs, ::testing::ValuesIn(passesToSwitchOff()),
                         [](const auto& info) {
                           // The empty parameter is named all_passes and the others without_
                           // followed by the pass's sanitised name.
                           return info.param.empty() ? std::string("all_passes")
                                                     : "without_" + testing::testName(info.param);
                         });

}  // namespace
}  // namespace tavik::engine
