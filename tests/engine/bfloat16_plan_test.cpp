// In bfloat16 precision, values read only by matrix products and convolutions are handed to them
// in bfloat16: written so by their producer, or rounded once for all of them. Checked in the plan
// (which steps write, convert and read bfloat16 buffers) and in the values, which must be the
// plan's without the hand-off and the reference's within bfloat16 rounding.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "differential_support.h"
#include "engine/kernels/attention.h"

namespace tavik::engine {
namespace {

using testing::attention;
using testing::Built;
using testing::groupNorm;
using testing::input;
using testing::same3x3;
using testing::weights;

Device& bfloat16Device() {
  static Device device(2, ComputePrecision::BFloat16);
  return device;
}

// A linear layer as the networks build it: a 1x1 convolution on a reshape, plus a bias.
Tensor linear(Graph& g, Tensor x, int64_t outputs, uint32_t seed) {
  const Shape& s = x.shape();
  Tensor y = g.convolution2D(g.reshape(x, {s[0], 1, s[1], s[2]}), weights(g, {outputs, s[2], 1, 1}, DataType::Float16, seed),
                             {});
  y = g.addition(y, weights(g, {1, 1, 1, outputs}, DataType::Float16, seed + 1));
  return g.reshape(y, {s[0], s[1], outputs});
}

Tensor layerNorm(Graph& g, Tensor x, uint32_t seed) {
  const Shape shape{1, 1, x.shape()[2]};
  return g.normalization(x, g.mean(x, {2}), g.variance(x, {2}), weights(g, shape, DataType::Float16, seed),
                         weights(g, shape, DataType::Float16, seed + 1), 1e-5f);
}

// What the plan holds in bfloat16.
struct HandOffs {
  int written = 0;     // steps writing a bfloat16 buffer of their own (not a conversion)
  int converted = 0;   // conversion steps
  int reads = 0;       // product steps reading a bfloat16 source
  std::set<int> read;  // the bfloat16 buffers products read
};

struct PlanCase {
  const char* name;
  std::function<Built(Graph&)> build;
  int written, converted, reads, buffers;
  // Against the plan without the hand-off, in float16 steps: 1 where both round alike.
  float tolerance = 1.0f;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

const PlanCase kCases[] = {
    {"q, k and v projections share the layer norm written in bfloat16",
     [](Graph& g) {
       Built b;
       Tensor n = layerNorm(g, input(g, b, {2, 24, 32}, DataType::Float16), 2);
       b.targets = {linear(g, n, 32, 4), linear(g, n, 32, 6), linear(g, n, 32, 8)};
       return b;
     },
     1, 0, 3, 1},
    {"a group norm before a 3x3 convolution writes bfloat16",
     [](Graph& g) {
       Built b;
       Tensor n = groupNorm(g, input(g, b, {2, 5, 6, 16}, DataType::Float16), 4, 2);
       b.targets = {g.convolution2D(n, weights(g, {8, 16, 3, 3}, DataType::Float16, 4), same3x3())};
       return b;
     },
     1, 0, 1, 1},
    {"an upsampler's resize writes bfloat16 for its convolution",
     [](Graph& g) {
       Built b;
       Tensor x = g.resizeNearest(input(g, b, {1, 3, 4, 8}, DataType::Float16), 6, 8, false, false);
       b.targets = {g.convolution2D(x, weights(g, {4, 8, 3, 3}, DataType::Float16, 2), same3x3())};
       return b;
     },
     1, 0, 1, 1},
    {"a feed read by two products is converted once",
     [](Graph& g) {
       Built b;
       Tensor context = input(g, b, {2, 7, 24}, DataType::Float16);
       b.targets = {linear(g, context, 16, 2), linear(g, context, 16, 4)};
       return b;
     },
     0, 1, 2, 1},
    {"a layer norm also read by an addition stays float32, its products share one conversion",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 12, 16}, DataType::Float16);
       Tensor n = layerNorm(g, x, 2);
       b.targets = {g.addition(linear(g, n, 16, 4), g.addition(linear(g, n, 16, 6), n))};
       return b;
     },
     0, 1, 2, 1},
    {"a layer norm that is also a target stays float32, its products share one conversion",
     [](Graph& g) {
       Built b;
       Tensor n = layerNorm(g, input(g, b, {2, 12, 16}, DataType::Float16), 2);
       b.targets = {linear(g, n, 8, 4), linear(g, n, 8, 6), n};
       return b;
     },
     0, 1, 2, 1},
    {"the gated product writes bfloat16 for the down projection",
     [](Graph& g) {
       Built b;
       const int64_t half = 24;
       Tensor x = input(g, b, {2, 10, 16}, DataType::Float16);
       Tensor n = layerNorm(g, x, 2);
       Tensor p = linear(g, n, 2 * half, 4);
       Tensor value = g.slice(p, 2, 0, half), gate = g.slice(p, 2, half, half);
       Tensor t = g.erf(g.multiplication(gate, g.constant(0.7071067811865475, DataType::Float16)));
       t = g.multiplication(g.addition(t, g.constant(1.0, DataType::Float16)), g.constant(0.5, DataType::Float16));
       b.targets = {g.addition(linear(g, g.multiplication(value, g.multiplication(gate, t)), 16, 6), x)};
       return b;
     },
     2, 0, 3, 2},
    {"one product after a loop rounds its source itself",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 6, 16}, DataType::Float16);
       b.targets = {linear(g, g.tanh(x), 8, 2)};
       return b;
     },
     0, 0, 0, 0},
    {"a product summing a residual writes float32 for the product after it",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 6, 16}, DataType::Float16);
       b.targets = {linear(g, g.addition(linear(g, x, 16, 2), x), 8, 4)};
       return b;
     },
     0, 0, 0, 0},
    {"matrix products whose A is broadcast over the batch gather it themselves",
     [](Graph& g) {
       Built b;
       Tensor a = g.tanh(input(g, b, {1, 6, 8}));
       b.targets = {g.matrixMultiplication(a, input(g, b, {3, 8, 5}, DataType::Float32, 2)),
                    g.matrixMultiplication(a, input(g, b, {3, 8, 4}, DataType::Float32, 3))};
       return b;
     },
     0, 0, 0, 0},
    {"matrix products of a dense A take it in bfloat16",
     [](Graph& g) {
       Built b;
       Tensor a = layerNorm(g, input(g, b, {3, 6, 8}, DataType::Float16), 2);
       b.targets = {g.matrixMultiplication(a, input(g, b, {3, 8, 5}, DataType::Float16, 2)),
                    g.matrixMultiplication(a, weights(g, {8, 4}, DataType::Float16, 3))};
       return b;
     },
     1, 0, 2, 1},
};

// Attention's q, k and v projections and its out-projection, around one attention step: the
// projections write bfloat16 for it, and it writes bfloat16 for the out-projection. A query in
// bfloat16 is rounded again once scaled, so an output may move by a bfloat16 step of its input.
constexpr float kRoundedQueryTolerance = 4.0f;

// Layer norm, q, k and v projections, attention over two heads and its out-projection; each field
// changes one thing the hand-off must follow.
struct Projected {
  bool context = false;        // k and v projected from a context feed (cross-attention)
  bool sliced = false;         // heads computed apart (fused into one attention)
  bool residual = false;       // the out-projection sums the block's input
  bool queryAlsoRead = false;  // the query projection is read by a loop too
};

Built projectedAttention(Graph& g, const Projected& p) {
  Built b;
  Tensor x = input(g, b, {2, 20, 16}, DataType::Float16);
  Tensor n = layerNorm(g, x, 2);
  Tensor source = p.context ? input(g, b, {2, 9, 24}, DataType::Float16, 3) : n;
  Tensor q = linear(g, n, 16, 4), k = linear(g, source, 16, 6), v = linear(g, source, 16, 8);
  Tensor out = linear(g, attention(g, q, k, v, 2, p.sliced), 16, 10);
  b.targets = {p.residual ? g.addition(out, x) : out};
  if (p.queryAlsoRead) b.targets.push_back(g.tanh(q));
  return b;
}

const PlanCase kAttentionCases[] = {
    {"self-attention takes its projections in bfloat16 and writes bfloat16 for the out-projection",
     [](Graph& g) { return projectedAttention(g, {.residual = true}); }, 5, 0, 7, 5, kRoundedQueryTolerance},
    {"cross-attention's keys and values from one context rounded once",
     [](Graph& g) { return projectedAttention(g, {.context = true}); }, 5, 1, 7, 6, kRoundedQueryTolerance},
    {"heads computed apart, made one attention, hand over bfloat16 alike",
     [](Graph& g) { return projectedAttention(g, {.sliced = true}); }, 5, 0, 7, 5, kRoundedQueryTolerance},
    {"a query projection read elsewhere too stays float32",
     [](Graph& g) { return projectedAttention(g, {.queryAlsoRead = true}); }, 4, 0, 6, 4, kRoundedQueryTolerance},
};

HandOffs handOffsOf(const Plan& plan) {
  HandOffs h;
  for (const auto& step : plan.steps) {
    const std::string line = step->describe();
    const StepSummary summary = step->summary();
    const bool conversion = summary.kind == "convert to bf16";
    for (int b : step->writes) {
      if (!plan.buffers[b].bfloat16) continue;
      (conversion ? h.converted : h.written) += 1;
    }
    for (int b : step->reads) {
      if (!plan.buffers[b].bfloat16) continue;
      // Nothing but a product taking its source in bfloat16 may read one.
      EXPECT_TRUE(summary.bfloat16Source) << line;
      ++h.reads;
      h.read.insert(b);
    }
  }
  return h;
}

void checkPlan(const PlanCase& c) {
  Graph g;
  Built built = c.build(g);
  HandOffs h;
  size_t bfloat16Bytes = 0, bfloat16Elements = 0;
  PassSwitches watch{{}, [&](const std::string& pass, const Program& p) {
                       if (pass != "plan-memory") return;
                       h = handOffsOf(*p.plan);
                       for (const ArenaSlot& slot : p.plan->arenaSlots) {
                         if (!p.plan->buffers[slot.buffer].bfloat16) continue;
                         bfloat16Bytes += slot.lifetime.bytes;
                         bfloat16Elements += static_cast<size_t>(p.plan->buffers[slot.buffer].elements);
                       }
                     }};
  const Executable plan = testing::compileWith(g, built, watch, bfloat16Device());
  EXPECT_EQ(h.written, c.written) << plan.dumpPlan();
  EXPECT_EQ(h.converted, c.converted) << plan.dumpPlan();
  EXPECT_EQ(h.reads, c.reads) << plan.dumpPlan();
  EXPECT_EQ(static_cast<int>(h.read.size()), c.buffers) << plan.dumpPlan();
  EXPECT_EQ(bfloat16Bytes, 2 * bfloat16Elements) << "bfloat16 buffers take 2 bytes a value in the arena";

  // The same values as the plan that rounds inside every product, and as the reference.
  std::vector<TensorData> inputs;
  for (const auto& feed : built.feeds) inputs.push_back(feed.second);
  CommandQueue queue(bfloat16Device());
  const std::vector<TensorData> handedOff = plan.run(queue, inputs);
  const std::vector<TensorData> roundedInside =
      testing::compileWith(g, built, testing::without({"hand-off-bfloat16"}), bfloat16Device()).run(queue, inputs);
  ASSERT_EQ(handedOff.size(), roundedInside.size());
  for (size_t t = 0; t < handedOff.size(); ++t)
    testing::expectValuesAgree(handedOff[t], roundedInside[t], std::string(c.name) + ": target " + std::to_string(t),
                               c.tolerance, plan.dumpPlan());
  testing::expectExecutorsAgree(g, built, c.name, bfloat16Device(), 300.0f);
}

class BFloat16HandOffPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BFloat16HandOffPlan, ProductsShareOneBFloat16Source) { checkPlan(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Lowering, BFloat16HandOffPlan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return testing::testName(info.param.name); });

// Only where attention has bfloat16 loops (else it reads and writes float32).
class BFloat16HandOffAttention : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BFloat16HandOffAttention, ProjectionsAndAttentionHandOverBFloat16) {
  if (!kernels::attentionTakesBFloat16()) GTEST_SKIP() << "no bfloat16 dot products";
  checkPlan(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lowering, BFloat16HandOffAttention, ::testing::ValuesIn(kAttentionCases),
                         [](const auto& info) { return testing::testName(info.param.name); });

// Float32 plans hold no bfloat16 buffer.
TEST(BFloat16HandOffPlan, NoneInFloat32) {
  Graph g;
  Built built = kCases[0].build(g);
  HandOffs h;
  PassSwitches watch{{}, [&](const std::string& pass, const Program& p) {
                       if (pass == "plan-memory") h = handOffsOf(*p.plan);
                     }};
  testing::compileWith(g, built, watch, testing::testDevice());
  EXPECT_EQ(h.written + h.converted + h.reads, 0);
}

}  // namespace
}  // namespace tavik::engine
