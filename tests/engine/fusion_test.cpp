// What the compiler fuses, seen in the plan (compile-only checks of step counts and the fused
// operations), each plan also checked against the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <sstream>

#include "differential_support.h"

namespace tavik::engine {
namespace {

using testing::attention;
using testing::Built;
using testing::groupNorm;
using testing::input;
using testing::same3x3;
using testing::weights;

// Keeps each line of the dumped plan except those that begin with "arena"; rfind with position 0
// only matches at the start, so it acts as a prefix test. What is left is one string per step, in
// plan order, which the expected step texts are matched against.
std::vector<std::string> stepsOf(const Executable& exe) {
  std::vector<std::string> steps;
  std::stringstream plan(exe.dumpPlan());
  for (std::string line; std::getline(plan, line);)
    if (line.rfind("arena", 0) != 0) steps.push_back(line);
  return steps;
}

// The plan's steps as structure, from a compile watched up to its last pass.
std::vector<StepSummary> summariesOf(Graph& g, const Built& built, std::vector<std::string> disabled = {}) {
  // Compiles a second time with the given passes disabled and reads the steps at the "plan-memory"
  // pass. This gives each step's kind, precision and epilogue as values rather than as text.
  std::vector<StepSummary> summaries;
  // The callback is handed every pass's name and program; steps are only copied at "plan-memory",
  // so the summaries come from the finished plan.
  PassSwitches switches{std::move(disabled), [&](const std::string& pass, const Program& p) {
                          if (pass != "plan-memory") return;
                          for (const auto& step : p.plan->steps) summaries.push_back(step->summary());
                        }};
  testing::compileWith(g, built, switches);
  return summaries;
}

using kernels::Activation;
using kernels::EpilogueParts;

// A matrix-product or convolution step with its epilogue; `text` is what else its line shows.
struct ProductStep {
  // Compared with StepSummary::kind, for example "conv2d" or "matmul".
  const char* kind;
  EpilogueParts epilogue;
  // A substring the step's dumped line must contain, used when the kind and epilogue alone leave
  // something unchecked, such as the packed shapes of a matrix product.
  const char* text = "";
};

// One expected step: a product by its structure, any other step by what its line contains.
struct StepCheck {
  // Implicit so a case's step list can mix plain strings and ProductStep values; a string-only
  // check leaves product empty, and only its text is searched for.
  StepCheck(const char* text) : text(text) {}  // NOLINT: most steps are named by their line
  // A product check carries its own text too, so its line is still matched as a substring before
  // its structure is compared.
  StepCheck(const ProductStep& p) : text(p.text), product(p) {}  // NOLINT
  std::string text;
  std::optional<ProductStep> product;
};

// Designated initialisers set only the named parts; every other part keeps its default, and the
// whole value is compared with ==.
constexpr EpilogueParts kBias{.bias = true};
constexpr EpilogueParts kBiasResidual{.bias = true, .residual = true};
// The float16 GELU factor, 1/sqrt(2) rounded, times sqrt(2).
const float kHalfGeluScale = static_cast<float>(0.70703125 * std::sqrt(2.0));

// SiLU as two graph nodes, x times sigmoid(x), so the input is read twice, which the fusion passes
// must recognise.
Tensor silu(Graph& g, Tensor x) { return g.multiplication(x, g.sigmoid(x)); }

// GELU in its erf form, x * 0.5 * (1 + erf(x * 0.7071...)). It has five nodes in the order
// multiplication, erf, addition, multiplication, multiplication, which is the fused loop text the
// first case expects.
Tensor gelu(Graph& g, Tensor x) {
  Tensor t = g.erf(g.multiplication(x, g.constant(0.7071067811865475, DataType::Float16)));
  t = g.multiplication(g.addition(t, g.constant(1.0, DataType::Float16)), g.constant(0.5, DataType::Float16));
  return g.multiplication(x, t);
}

// Builds attention from x [2, 20, 16] and two context-shaped inputs [2, 9, 16]. The expected plan
// lines show two heads of width 8 and a scale of 0.353, which is 1/sqrt(8). Any tensors the helper
// puts in extra become targets after the output.
Built attentionCase(Graph& g, bool sliced, bool scoresAlsoTarget = false) {
  Built b;
  Tensor x = input(g, b, {2, 20, 16}, DataType::Float16, 1);
  Tensor context = input(g, b, {2, 9, 16}, DataType::Float16, 2);
  std::vector<Tensor> extra;
  Tensor out = attention(g, x, context, input(g, b, {2, 9, 16}, DataType::Float16, 3), 2, sliced,
                         scoresAlsoTarget, &extra);
  b.targets = {out};
  for (const Tensor& e : extra) b.targets.push_back(e);
  return b;
}

// Per-head attention over three heads of width 8, the heads' outputs concatenated as listed;
// each field breaks one condition of computing all heads in one step.
struct Heads {
  // Head indices in concatenation order; {0, 1, 2} takes every head once and in place.
  std::vector<int> order{0, 1, 2};
  // Each head's part is [n, t, 1, d] after its transpose. Axis 2 therefore stacks heads into [2,
  // 12, 3, 8], while axis 1 stacks tokens into [2, 36, 1, 8].
  int axis = 2;                  // of the concatenation
  // -1 picks no head.
  int otherScale = -1;           // this head's queries carry an extra factor
  int otherValues = -1;          // this head's values are sliced from another tensor
  bool sliceAlsoTarget = false;  // the first head's query slice is read elsewhere too
};

// Splits q, k and v into three heads and runs each head through matrix product, softmax and matrix
// product on its own slice. It then concatenates the per-head results, so the heads fusion can
// only apply when the slices cover the whole tensor in the same order.
Built slicedHeads(Graph& g, const Heads& h) {
  Built b;
  // Sizes chosen to show up in the expected plan lines: q [2, 3, 12, 8], k and v [2, 3, 7, 8].
  const int64_t n = 2, t = 12, s = 7, heads = 3, d = 8;
  Tensor q = g.transpose(g.reshape(input(g, b, {n, t, heads * d}, DataType::Float16, 1), {n, t, heads, d}), 1, 2);
  Tensor k = g.reshape(input(g, b, {n, s, heads * d}, DataType::Float16, 2), {n, s, heads, d});
  // Keys become [n, heads, d, s] through two transposes and are scaled by 0.125, which the fused
  // kernel reports as "scale 0.125".
  k = g.multiplication(g.transpose(g.transpose(k, 1, 2), 2, 3), g.constant(0.125, DataType::Float16));
  auto values = [&](uint32_t seed) {
    return g.transpose(g.reshape(input(g, b, {n, s, heads * d}, DataType::Float16, seed), {n, s, heads, d}), 1, 2);
  };
  // With no otherValues head, otherV is the same tensor as v, so no extra input is made.
  Tensor v = values(3), otherV = h.otherValues >= 0 ? values(4) : v;
  std::vector<Tensor> parts;
  for (int j : h.order) {
    // Slices axis 1 (heads) from j with length 1, giving [n, 1, t, d].
    Tensor qj = g.slice(q, 1, j, 1);
    // parts is empty only for the first listed head, so just that head's query slice gets a second
    // reader, here an exponent that is also a target.
    if (h.sliceAlsoTarget && parts.empty()) b.targets.push_back(g.exponent(qj));
    if (j == h.otherScale) qj = g.multiplication(qj, g.constant(0.5, DataType::Float16));
    Tensor p = g.softMax(g.matrixMultiplication(qj, g.slice(k, 1, j, 1)), 3);
    // Scores [n, 1, t, s] go through softmax over axis 3 (keys), are multiplied by values [n, 1,
    // s, d], then transposed to [n, t, 1, d] for the concatenation.
    parts.push_back(g.transpose(g.matrixMultiplication(p, g.slice(j == h.otherValues ? otherV : v, 1, j, 1)), 1, 2));
  }
  // Inserted at the front so the attention result is the first target, ahead of the exponent
  // target that sliceAlsoTarget adds.
  b.targets.insert(b.targets.begin(), g.concat(parts, h.axis));
  return b;
}

// value * GELU(gate) with value and gate the halves of one product's channels, as the feed-forward
// layers build it; each field changes one thing the fused form must follow or refuse.
struct Gated {
  // The linear form reshapes [2, 5, 8] to [2, 1, 5, 8] so that a 1x1 convolution acts as a matrix
  // product over 8 features.
  bool linear = true;      // a 1x1 convolution with a bias on reshapes, else a matrix product
  bool gateFirst = false;  // the gate is the first half
  // Float32 throughout, GELU's factor 1/sqrt(2) unrounded; else float16 as the networks are.
  bool float32 = false;
  // The gate half becomes an output as well, so its value has to be stored.
  bool gateAlsoTarget = false;
};

// Makes one product with 2 * 12 = 24 channels and splits it into value and gate halves. It
// computes value * gate * 0.5 * (1 + erf(gate * 0.7071...)). The expected fused plan turns this
// into two 12-channel products, the first carrying the GELU and the second multiplying by it.
Built gatedGelu(Graph& g, const Gated& c) {
  Built b;
  const int64_t half = 12;
  const DataType type = c.float32 ? DataType::Float32 : DataType::Float16;
  Tensor x = input(g, b, {2, 5, 8}, type);
  Tensor p;
  if (c.linear) {
    // Weights [24, 8, 1, 1] map 8 input channels to 24 outputs; the bias [1, 1, 1, 24] is added
    // after the convolution, and the result is reshaped back to [2, 5, 24].
    p = g.convolution2D(g.reshape(x, {2, 1, 5, 8}), weights(g, {2 * half, 8, 1, 1}, type, 2), {});
    p = g.reshape(g.addition(p, weights(g, {1, 1, 1, 2 * half}, type, 3)), {2, 5, 2 * half});
  } else {
    // The matrix product has no bias, so its expected epilogues carry no bias.
    p = g.matrixMultiplication(x, weights(g, {8, 2 * half}, type, 2, 1.0f));
  }
  // Slices axis 2 with start and length 12. By default the value is channels 0-11 and the gate
  // 12-23; gateFirst swaps them.
  Tensor value = g.slice(p, 2, c.gateFirst ? half : 0, half);
  Tensor gate = g.slice(p, 2, c.gateFirst ? 0 : half, half);
  // The constant takes the case's type. In the float32 case the expected epilogue has no
  // activationScale, while the float16 case expects kHalfGeluScale.
  Tensor t = g.erf(g.multiplication(gate, g.constant(0.7071067811865475, type)));
  t = g.multiplication(g.addition(t, g.constant(1.0, type)), g.constant(0.5, type));
  b.targets = {g.multiplication(value, g.multiplication(gate, t))};
  if (c.gateAlsoTarget) b.targets.push_back(gate);
  return b;
}

// One plan expectation: a builder, the steps the compiled plan must show in order, and the pass
// whose removal must leave more nodes.
struct FusionCase {
  const char* name;
  std::function<Built(Graph&)> build;
  std::vector<StepCheck> steps;  // in order
  // With nullptr, RuleOffKeepsTheValues skips the case.
  const char* rule = nullptr;      // the fusion pass that makes the pattern one node, if one does
};

// gtest finds this overload by argument-dependent lookup and prints only the case's name in
// failure messages.
void PrintTo(const FusionCase& c, std::ostream* os) { *os << c.name; }

// Each case pairs a graph with its expected plan: a fused pattern with the rule that fuses it, or
// a pattern that must stay apart because it breaks one condition.
const FusionCase kCases[] = {
    {"an element-wise chain is one loop",
     [](Graph& g) {
       Built b;
       b.targets = {gelu(g, input(g, b, {2, 8, 16}, DataType::Float16))};
       return b;
     },
     {"elementwise multiplication+erf+addition+multiplication+multiplication"}, "fuse-elementwise"},
    {"a stored middle value splits the chain",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {4, 4}, DataType::Float16);
       Tensor middle = g.tanh(x);
       // middle is both an output and the exponent's input, so it is stored, and the chain becomes
       // two loops instead of one.
       b.targets = {g.exponent(middle), middle};
       return b;
     },
     {"elementwise tanh", "elementwise exponent"}},
    {"convolution + bias + SiLU + residual is one kernel",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {1, 6, 6, 8}, DataType::Float16);
       // A same-padded 3x3 convolution on [1, 6, 6, 8] followed by a bias broadcast on the last
       // axis (channels). SiLU and a residual of the same shape follow, all expected in one conv2d
       // epilogue.
       Tensor y = g.addition(g.convolution2D(x, weights(g, {8, 8, 3, 3}, DataType::Float16, 2), same3x3()),
                             weights(g, {1, 1, 1, 8}, DataType::Float16, 3));
       b.targets = {g.addition(silu(g, y), input(g, b, {1, 6, 6, 8}, DataType::Float16, 4))};
       return b;
     },
     {ProductStep{"conv2d", {.bias = true, .activation = Activation::SiLU, .residual = true}}},
     "fuse-product-epilogue"},
    {"a linear layer (1x1 convolution on a reshape) takes its bias",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 5, 12}, DataType::Float16);
       // Reshaping [2, 5, 12] to [2, 1, 5, 12] makes 5 positions of 12 channels, so the 1x1
       // convolution with weights [7, 12, 1, 1] maps 12 features to 7.
       Tensor y = g.convolution2D(g.reshape(x, {2, 1, 5, 12}), weights(g, {7, 12, 1, 1}, DataType::Float16, 2), {});
       y = g.addition(y, weights(g, {1, 1, 1, 7}, DataType::Float16, 3));
       b.targets = {g.reshape(y, {2, 5, 7})};
       return b;
     },
     {ProductStep{"conv2d", kBias}}, "fuse-product-epilogue"},
    {"a linear layer takes the residual added after its reshape back",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 5, 12}, DataType::Float16);
       Tensor y = g.convolution2D(g.reshape(x, {2, 1, 5, 12}), weights(g, {7, 12, 1, 1}, DataType::Float16, 2), {});
       y = g.addition(y, weights(g, {1, 1, 1, 7}, DataType::Float16, 3));
       // The residual [2, 5, 7] matches the reshaped output element for element, so it can go into
       // the epilogue even though it is added after the reshape.
       b.targets = {g.addition(g.reshape(y, {2, 5, 7}), input(g, b, {2, 5, 7}, DataType::Float16, 4))};
       return b;
     },
     {ProductStep{"conv2d", kBiasResidual}}, "fuse-product-epilogue"},
    {"a reshape the residual does not fit stays a reshape and an addition",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       // The product [6, 4] is reshaped to [6, 1, 4]; the [1, 3, 4] addend broadcasts the sum to
       // [6, 3, 4], which is larger than the product's output, so it cannot be the product's
       // residual.
       Tensor y = g.reshape(g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2)), {6, 1, 4});
       b.targets = {g.addition(y, input(g, b, {1, 3, 4}, DataType::Float32, 5))};
       return b;
     },
     {"matmul", "elementwise addition"}},
    {"two convolutions meeting in one addition: one of them takes it as its residual",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {1, 5, 5, 6}, DataType::Float16);
       Tensor h = g.addition(g.convolution2D(x, weights(g, {4, 6, 3, 3}, DataType::Float16, 2), same3x3()),
                             weights(g, {1, 1, 1, 4}, DataType::Float16, 3));
       // The second convolution reads the same x, so both products exist before the sum. The
       // expected plan gives the final addition to the second one as its residual.
       Tensor skip = g.addition(g.convolution2D(x, weights(g, {4, 6, 1, 1}, DataType::Float16, 4), {}),
                                weights(g, {1, 1, 1, 4}, DataType::Float16, 5));
       b.targets = {g.addition(h, skip)};
       return b;
     },
     {ProductStep{"conv2d", kBias}, ProductStep{"conv2d", kBiasResidual}}, "fuse-product-epilogue"},
    {"a computed vector over the channels after a convolution's bias is added inside it, before the SiLU",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 5, 5, 6}, DataType::Float16);
       // The vector [1, 4] is computed (tanh) and reshaped to [1, 1, 1, 4], the same for every
       // picture, so it can be added per channel. Its tanh loop must run before the convolution
       // that reads it.
       Tensor e = g.reshape(g.tanh(input(g, b, {1, 4}, DataType::Float16, 4)), {1, 1, 1, 4});
       Tensor h = g.addition(g.convolution2D(x, weights(g, {4, 6, 3, 3}, DataType::Float16, 2), same3x3()),
                             weights(g, {1, 1, 1, 4}, DataType::Float16, 3));
       b.targets = {silu(g, g.addition(h, e))};
       return b;
     },
     {"elementwise tanh",
      ProductStep{"conv2d", {.bias = true, .channelAddend = true, .activation = Activation::SiLU}}},
     "fuse-product-epilogue"},
    {"a vector that differs per picture of the batch stays an addition",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 5, 5, 6}, DataType::Float16);
       // [2, 4] reshaped to [2, 1, 1, 4] gives each picture its own vector. The convolution keeps
       // an empty epilogue, and the addition stays a loop.
       Tensor e = g.reshape(g.tanh(input(g, b, {2, 4}, DataType::Float16, 4)), {2, 1, 1, 4});
       b.targets = {g.addition(g.convolution2D(x, weights(g, {4, 6, 3, 3}, DataType::Float16, 2), same3x3()), e)};
       return b;
     },
     {"elementwise tanh", ProductStep{"conv2d", {}}, "elementwise addition"}},
    {"a convolution of computed weights keeps its fused bias after the graph is released",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {1, 5, 5, 6}, DataType::Float16);
       // The weights are an input fed per run rather than a constant, which the plan line marks as
       // "(weights per run)".
       Tensor w = input(g, b, {4, 6, 3, 3}, DataType::Float16, 2);
       b.targets = {g.addition(g.convolution2D(x, w, same3x3()), weights(g, {1, 1, 1, 4}, DataType::Float16, 3))};
       return b;
     },
     {ProductStep{"conv2d (weights per run)", kBias}}, "fuse-product-epilogue"},
    {"a linear layer's value times the GELU of its gate is two products, the GELU and the product inside",
     [](Graph& g) { return gatedGelu(g, {}); },
     {ProductStep{"conv2d", {.bias = true, .activation = Activation::GeluErf, .activationScale = kHalfGeluScale}},
      ProductStep{"conv2d", {.bias = true, .multiplier = true}}},
     "fuse-gated-gelu"},
    {"a float32 matrix product with its gate first is two products",
     [](Graph& g) { return gatedGelu(g, {.linear = false, .gateFirst = true, .float32 = true}); },
     {ProductStep{"matmul", {.activation = Activation::GeluErf}, "matmul [2, 5, 8] x [8, 12] (packed) -> [2, 5, 12]"},
      ProductStep{"matmul", {.multiplier = true}}},
     "fuse-gated-gelu"},
    {"a gate that is also a target keeps its GELU a loop",
     [](Graph& g) { return gatedGelu(g, {.gateAlsoTarget = true}); },
     {ProductStep{"conv2d", kBias}, "elementwise"}},
    {"group norm with its scale, shift and SiLU is one kernel",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 3, 3, 8}, DataType::Float16);
       // The expected line "[2, 9, 8] groups 4" shows the 3x3 positions flattened to 9 and 8
       // channels split into 4 groups. SiLU is folded in as "+silu".
       b.targets = {silu(g, groupNorm(g, x, 4, 2))};
       return b;
     },
     {"normalization [2, 9, 8] groups 4 +silu"}, "fuse-normalization"},
    {"group norm of one group is still over positions",
     [](Graph& g) {
       Built b;
       // With shape [1, 4, 1, 6], the mean and variance over axes 1 and 3 cover all 4 positions
       // and all 6 channels, which is a single group over positions.
       Tensor h = g.reshape(input(g, b, {1, 4, 6}), {1, 4, 1, 6});
       b.targets = {g.normalization(h, g.mean(h, {1, 3}), g.variance(h, {1, 3}), g.constant(1.0, DataType::Float32),
                                    weights(g, {6}, DataType::Float32, 3), 1e-5f)};
       return b;
     },
     {"normalization [1, 4, 6] groups 1"}, "fuse-normalization"},
    {"layer norm over the last axis is one kernel",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {2, 7, 16}, DataType::Float16);
       // Normalising the last axis of [2, 7, 16] gives 14 rows, each with one position of 16
       // channels, which is why the expected line is "[14, 1, 16] groups 1".
       b.targets = {g.normalization(x, g.mean(x, {2}), g.variance(x, {2}), weights(g, {1, 1, 16}, DataType::Float16, 2),
                                    weights(g, {1, 1, 16}, DataType::Float16, 3), 1e-5f)};
       return b;
     },
     {"normalization [14, 1, 16] groups 1"}, "fuse-normalization"},
    {"a mean that is also read elsewhere keeps the normalisation apart",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {4, 16});
       Tensor m = g.mean(x, {1});
       Tensor v = g.variance(x, {1});
       // m is both the normalisation's mean and a target. Exactly three steps are expected: mean,
       // variance, and a loop that begins with the subtraction.
       b.targets = {g.normalization(x, m, v, g.constant(1.0, DataType::Float32), g.constant(0.0, DataType::Float32),
                                    1e-5f), m};
       return b;
     },
     {"mean", "variance", "elementwise subtraction"}},
    {"a scale that varies over positions is not per channel",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {4, 16});
       Tensor m = g.mean(x, {1});
       Tensor v = g.variance(x, {1});
       // The scale [4, 1] changes per row of x [4, 16], so it is not a per-channel scale and the
       // normalisation is not fused.
       b.targets = {g.normalization(x, m, v, weights(g, {4, 1}, DataType::Float32, 4), g.constant(0.0, DataType::Float32),
                                    1e-5f)};
       return b;
     },
     {"mean", "variance", "elementwise subtraction"}},
    {"attention over batched heads is one kernel, its key scale inside",
     [](Graph& g) { return attentionCase(g, false); },
     {"attention q [2, 2, 20, 8] k [2, 2, 9, 8] v [2, 2, 9, 8] -> [2, 2, 20, 8] scale 0.353"}, "fuse-attention"},
    {"attention sliced per head is one kernel over all heads, its key scale inside",
     [](Graph& g) { return attentionCase(g, true); },
     {"attention q [2, 2, 20, 8] k [2, 2, 9, 8] v [2, 2, 9, 8] -> [2, 2, 20, 8] scale 0.353"}, "fuse-attention-heads"},
    {"three sliced heads are one kernel writing the concatenation",
     [](Graph& g) { return slicedHeads(g, {}); },
     {"attention q [2, 3, 12, 8] k [2, 3, 7, 8] v [2, 3, 7, 8] -> [2, 3, 12, 8] scale 0.125"}, "fuse-attention-heads"},
    {"sliced heads concatenated out of order: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.order = {1, 0, 2}}); },
     {"elementwise multiplication", "attention q [2, 1, 12, 8]", "attention q [2, 1, 12, 8]",
      "attention q [2, 1, 12, 8]"}, "fuse-attention"},
    {"a head taken twice, another missing: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.order = {0, 1, 1}}); },
     {"elementwise multiplication", "attention", "attention", "attention"}, "fuse-attention"},
    {"two heads of three: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.order = {0, 1}}); },
     {"elementwise multiplication", "attention", "attention"}, "fuse-attention"},
    {"one head with another scale: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.otherScale = 1}); },
     {"elementwise multiplication", "attention", "attention q [2, 1, 12, 8] k [2, 1, 7, 8] v [2, 1, 7, 8] -> "
      "[2, 1, 12, 8] scale 0.5", "attention"}, "fuse-attention"},
    {"one head's values from another tensor: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.otherValues = 2}); },
     {"elementwise multiplication", "attention", "attention", "attention"}, "fuse-attention"},
    {"a query slice also read elsewhere: one kernel per head",
     [](Graph& g) { return slicedHeads(g, {.sliceAlsoTarget = true}); },
     {"elementwise multiplication", "elementwise exponent", "attention", "attention", "attention"}, "fuse-attention"},
    {"sliced heads concatenated along the tokens: copied parts",
     [](Graph& g) { return slicedHeads(g, {.axis = 1}); },
     {"elementwise multiplication", "attention", "attention", "attention"}, "fuse-attention"},
    {"attention scaled after the product with an additive causal mask is one kernel",
     [](Graph& g) {
       Built b;
       // Each of q, k and v is reshaped from [2, 6, 8] to [2, 6, 2, 4] and transposed to [2, 2, 6,
       // 4]: two heads of width 4.
       Tensor q = g.transpose(g.reshape(input(g, b, {2, 6, 8}, DataType::Float16), {2, 6, 2, 4}), 1, 2);
       Tensor k = g.transpose(g.reshape(input(g, b, {2, 6, 8}, DataType::Float16, 2), {2, 6, 2, 4}), 1, 2);
       Tensor v = g.transpose(g.reshape(input(g, b, {2, 6, 8}, DataType::Float16, 3), {2, 6, 2, 4}), 1, 2);
       // The scale 0.5 is applied to the scores after the product, not to the keys, and the fused
       // kernel reports it as "scale 0.5".
       Tensor scores = g.multiplication(g.matrixMultiplication(q, g.transpose(k, 2, 3)), g.constant(0.5, DataType::Float16));
       std::vector<float> causal(36);
       for (int i = 0; i < 6; ++i)
         for (int j = 0; j < 6; ++j) causal[i * 6 + j] = j > i ? -65504.0f : 0.0f;
       std::vector<uint16_t> halves(36);
       floatToHalf(causal.data(), halves.data(), 36);
       // The 36 half values become a [1, 1, 6, 6] constant that broadcasts over batch and heads
       // onto the [2, 2, 6, 6] scores.
       Tensor mask = g.constant(std::as_bytes(std::span(halves)), Shape{1, 1, 6, 6}, DataType::Float16);
       Tensor o = g.matrixMultiplication(g.softMax(g.addition(scores, mask), 3), v);
       b.targets = {g.reshape(g.transpose(o, 1, 2), {2, 6, 8})};
       return b;
     },
     {"+mask scale 0.5"}, "fuse-attention"},
    {"scores that are also a target keep the attention apart",
     [](Graph& g) { return attentionCase(g, false, true); },
     {"elementwise multiplication", "matmul", "softMax", "matmul", "elementwise copy"}},
    {"softmax over another axis is not attention",
     [](Graph& g) {
       Built b;
       Tensor q = input(g, b, {2, 5, 4}), k = input(g, b, {2, 4, 5}, DataType::Float32, 2);
       // The scores are [2, 5, 5], and softmax runs over axis 1 rather than over the last (key)
       // axis, so the attention pattern does not match.
       b.targets = {g.matrixMultiplication(g.softMax(g.matrixMultiplication(q, k), 1), input(g, b, {2, 5, 3}, DataType::Float32, 3))};
       return b;
     },
     {"matmul", "softMax", "matmul"}},
    {"a matrix product whose output is also a target keeps its addition apart",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       Tensor y = g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2));
       // y is both a target and the addition's input, so the product must write y itself, and the
       // bias stays a separate loop.
       b.targets = {g.addition(y, weights(g, {4}, DataType::Float32, 3)), y};
       return b;
     },
     {"matmul", "elementwise addition"}},
    {"SiLU whose input has a third user is not fused into the product",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       Tensor y = g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2));
       // y is read by sigmoid and by multiplication inside SiLU, and by cos as well. The product
       // keeps no epilogue, and all four operations form one loop.
       b.targets = {g.addition(silu(g, y), g.cos(y))};
       return b;
     },
     {"matmul", "elementwise sigmoid+multiplication+cos+addition"}},
    {"a residual of another shape stays an addition",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       Tensor y = g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2));
       // The addend [1, 4] broadcasts over the [6, 4] product, so its shape differs from the
       // output's and it is not taken as a residual.
       b.targets = {g.addition(y, input(g, b, {1, 4}, DataType::Float32, 5))};
       return b;
     },
     {"matmul", "elementwise addition"}},
    {"one value broadcast over the channels is not a bias row",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       Tensor y = g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2));
       // A single value broadcast to [1, 4] gives every channel the same addend, which the plan
       // does not treat as a bias row.
       b.targets = {g.addition(y, g.broadcast(weights(g, {1}, DataType::Float32, 3), {1, 4}))};
       return b;
     },
     {"matmul", "elementwise addition"}},
    {"a per-row bias is not a per-channel bias",
     [](Graph& g) {
       Built b;
       Tensor x = input(g, b, {6, 8});
       Tensor y = g.matrixMultiplication(x, weights(g, {8, 4}, DataType::Float32, 2));
       // A [6, 1] addend changes per row of the [6, 4] product, not per channel.
       b.targets = {g.addition(y, weights(g, {6, 1}, DataType::Float32, 3))};
       return b;
     },
     {"matmul", "elementwise addition"}},
};

// Transposes, broadcasts and slices are strides: no copy steps for them.
const FusionCase kLayoutCases[] = {
    {"a broadcast table is gathered in place",
     [](Graph& g) {
       Built b;
       // The ids index axis 1 of the table, which has size 4, so each id lies within 0-3.
       std::vector<int32_t> ids{3, 1, 0, 2};
       Tensor tokens = g.placeholder({2, 2}, DataType::Int32);
       b.feeds.push_back({tokens, testing::intData(ids, {2, 2})});
       Tensor table = g.broadcast(weights(g, {1, 4, 6}, DataType::Float16, 2), {2, 4, 6});
       // The ids [2, 2] are expanded to [2, 2, 1] and broadcast to [2, 2, 6], one index per output
       // element. The gather reads the broadcast table without first making a copy.
       b.targets = {g.gatherAlongAxis(1, table, g.broadcast(g.expandDims(tokens, -1), {2, 2, 6}))};
       return b;
     },
     {"gatherAlongAxis"}},
    {"transposed heads go straight into the products",
     [](Graph& g) {
       Built b;
       Tensor q = g.transpose(g.reshape(input(g, b, {2, 6, 8}), {2, 6, 2, 4}), 1, 2);
       // k goes from [2, 5, 8] through [2, 2, 5, 4] to [2, 2, 4, 5], so q [2, 2, 6, 4] times k
       // gives [2, 2, 6, 5]. The one expected step is the product itself.
       Tensor k = g.transpose(g.transpose(g.reshape(input(g, b, {2, 5, 8}, DataType::Float32, 3), {2, 5, 2, 4}), 1, 2), 2, 3);
       b.targets = {g.transpose(g.matrixMultiplication(q, k), 1, 2)};
       return b;
     },
     {"matmul"}},
    {"a reshape of a transposed tensor needs one copy",
     [](Graph& g) {
       Built b;
       // Transposing [3, 4] to [4, 3] leaves the elements out of row order, so a flat [12] reshape
       // needs one copy before the sigmoid.
       b.targets = {g.sigmoid(g.reshape(g.transpose(input(g, b, {3, 4}), 0, 1), {12}))};
       return b;
     },
     {"elementwise copy", "elementwise sigmoid"}},
};

using testing::compileWith;
using testing::testName;

// The steps of a plan, and its values as the reference's.
void expectPlan(const FusionCase& c) {
  // Builds the case in a fresh graph; the graph is compiled twice, once for the plan text and once
  // for the summaries.
  Graph g;
  Built built = c.build(g);
  const std::vector<std::string> steps = stepsOf(g.compile(testing::testDevice(), built.feedTypes(), built.targets));
  const std::vector<StepSummary> summaries = summariesOf(g, built);
  // ASSERT stops the test before indexing when the counts differ, and prints the actual steps.
  ASSERT_EQ(steps.size(), c.steps.size()) << c.name << "\n" << ::testing::PrintToString(steps);
  // The text and the summaries come from separate compiles, so equal counts are checked before
  // pairing them by position.
  ASSERT_EQ(summaries.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // Each expected text must appear somewhere in the step at the same position.
    EXPECT_NE(steps[i].find(c.steps[i].text), std::string::npos) << c.name << ": step " << steps[i];
    if (const std::optional<ProductStep>& p = c.steps[i].product) {
      EXPECT_EQ(summaries[i].kind, p->kind) << c.name << ": step " << steps[i];
      // Every checked product step must compute in float32, including those on float16 inputs.
      EXPECT_EQ(summaries[i].precision, ComputePrecision::Float32) << c.name << ": step " << steps[i];
      EXPECT_TRUE(summaries[i].epilogue == p->epilogue) << c.name << ": step " << steps[i];
    }
  }
  // After the structure checks, the compiled plan's values are compared with the reference
  // executor's.
  testing::expectExecutorsAgree(g, built, c.name);
}

// gtest parameter names come from each case's sentence through testName.
std::string caseName(const ::testing::TestParamInfo<FusionCase>& info) { return testName(info.param.name); }

class FusionPatterns : public ::testing::TestWithParam<FusionCase> {};
class FusionLayouts : public ::testing::TestWithParam<FusionCase> {};

// Layout cases are checked the same way as fusion cases, but have no rule to switch off.
TEST_P(FusionLayouts, ViewsStayViews) { expectPlan(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Fusion, FusionLayouts, ::testing::ValuesIn(kLayoutCases), caseName);

TEST_P(FusionPatterns, PlanHasTheFusedSteps) { expectPlan(GetParam()); }

// Nodes left once the passes before lowering ran.
size_t nodesBeforeLowering(Graph& g, const Built& built, std::vector<std::string> disabled) {
  // Remains 0 if no "lower" pass is reported.
  size_t nodes = 0;
  PassSwitches switches{std::move(disabled), [&](const std::string& pass, const Program& p) {
                          // Counts the program's IR nodes at the moment the "lower" pass is
                          // reported.
                          if (pass == "lower") nodes = p.ir.nodes.size();
                        }};
  compileWith(g, built, switches);
  return nodes;
}

// The rule makes its pattern fewer nodes; without it the plan computes the same values.
TEST_P(FusionPatterns, RuleOffKeepsTheValues) {
  const FusionCase& c = GetParam();
  // Cases with no rule are patterns that must stay unfused, so there is nothing to switch off.
  if (!c.rule) GTEST_SKIP() << "no rule fuses this pattern";
  Graph g;
  Built built = c.build(g);
  // The rule must leave strictly fewer nodes than the same compile without it.
  EXPECT_LT(nodesBeforeLowering(g, built, {}), nodesBeforeLowering(g, built, {c.rule})) << c.rule;
  // Compiles again with the rule disabled and compares its values with the reference's, so the
  // unfused path is also checked.
  testing::expectExecutorsAgree(g, built, std::string(c.name) + " without " + c.rule, testing::testDevice(), 1.0f,
                                testing::without({c.rule}));
}

INSTANTIATE_TEST_SUITE_P(Fusion, FusionPatterns, ::testing::ValuesIn(kCases), caseName);

// --- a residual summed in place

// A linear layer whose residual is made by a step of its own; each field gives that value a
// reader besides the product's sum.
struct Summed {
  // A cos of the residual value is added after the product's sum.
  bool readAfter = false;    // an operation after the product reads it too
  bool alsoTarget = false;   // it is one of the outputs
  // The convolution takes the residual value as its input instead of x.
  bool alsoSource = false;   // the product multiplies it as well
};

// Each instance sets at most one field, so the first field that is set names the case.
void PrintTo(const Summed& c, std::ostream* os) {
  *os << (c.readAfter ? "read after" : c.alsoTarget ? "also a target" : c.alsoSource ? "also the source" : "only summed");
}

// Builds a 1x1 convolution with bias plus h, where h is computed by a sigmoid step of its own, so
// h is a stored value the product could overwrite.
Built summedResidual(Graph& g, const Summed& c) {
  Built b;
  Tensor x = input(g, b, {1, 4, 4, 8}, DataType::Float16);
  Tensor h = g.sigmoid(input(g, b, {1, 4, 4, 8}, DataType::Float16, 2));
  Tensor y = g.convolution2D(c.alsoSource ? h : x, weights(g, {8, 8, 1, 1}, DataType::Float16, 3), {});
  // The bias is added first and h second, so the bias folds into the product and h becomes its
  // residual.
  y = g.addition(g.addition(y, weights(g, {1, 1, 1, 8}, DataType::Float16, 4)), h);
  b.targets = {c.readAfter ? g.addition(y, g.cos(h)) : y};
  if (c.alsoTarget) b.targets.push_back(h);
  return b;
}

class ResidualInPlace : public ::testing::TestWithParam<Summed> {};

// The product writes over its residual exactly when nothing else needs that value; the values
// agree with the reference either way.
TEST_P(ResidualInPlace, OnlyWhenNothingElseReadsIt) {
  const Summed& c = GetParam();
  Graph g;
  Built built = summedResidual(g, c);
  // Filled in by the plan-memory callback below.
  bool inPlace = false, sawProduct = false;
  PassSwitches switches{{}, [&](const std::string& pass, const Program& p) {
                          if (pass != "plan-memory") return;
                          for (const auto& step : p.plan->steps) {
                            // Only steps whose epilogue has a residual are checked; if there were
                            // several, the last one would decide inPlace.
                            if (!step->summary().epilogue.residual) continue;
                            sawProduct = true;
                            // In place means the step's first written buffer is also one of the
                            // buffers it reads.
                            inPlace = std::find(step->reads.begin(), step->reads.end(), step->writes[0]) !=
                                      step->reads.end();
                          }
                        }};
  compileWith(g, built, switches);
  ASSERT_TRUE(sawProduct);
  // Only the case with no other reader of h may write over it.
  EXPECT_EQ(inPlace, !c.readAfter && !c.alsoTarget && !c.alsoSource);
  testing::expectExecutorsAgree(g, built, ::testing::PrintToString(c));
}

// One instance per way of giving h another reader, plus the case with none.
INSTANTIATE_TEST_SUITE_P(Lowering, ResidualInPlace,
                         ::testing::Values(Summed{}, Summed{.readAfter = true}, Summed{.alsoTarget = true},
                                           Summed{.alsoSource = true}),
                         [](const auto& info) { return testing::testName(::testing::PrintToString(info.param)); });

// --- passes that rely on an earlier one

// fuse-gated-gelu splits the product fuse-product-epilogue has given its bias: alone it finds the
// bias still an addition between the product and the halves, and leaves the graph as it is.
TEST(PassOrder, GatedGeluWithoutTheFoldedBiasChangesNothing) {
  // The same gated-GELU graph as the fused case, compiled with the epilogue pass off.
  Graph g;
  Built built = gatedGelu(g, {});
  const std::vector<std::string> epilogueOff{"fuse-product-epilogue"};
  // Equal node counts with and without fuse-gated-gelu show that the gated pass changes nothing
  // once the bias is left unfolded.
  EXPECT_EQ(nodesBeforeLowering(g, built, epilogueOff), nodesBeforeLowering(g, built, {"fuse-product-epilogue",
                                                                                        "fuse-gated-gelu"}));
  for (const StepSummary& step : summariesOf(g, built, epilogueOff)) {
    // With the epilogue pass off, no step in the plan carries any epilogue part.
    EXPECT_TRUE(step.epilogue == EpilogueParts{}) << step.kind << " took an epilogue";
  }
  // The unfused plan must still give the reference's values.
  testing::expectExecutorsAgree(g, built, "gated GELU without the folded bias", testing::testDevice(), 1.0f,
                                testing::without(epilogueOff));
}

// --- the pass switches

Built geluGraph(Graph& g) {
  // The five-operation GELU chain shared by the switch tests.
  Built b;
  b.targets = {gelu(g, input(g, b, {2, 8, 16}, DataType::Float16))};
  return b;
}

TEST(PassSwitches, NamesThatAreNoPassOrCannotBeOffAreErrors) {
  Graph g;
  Built built = geluGraph(g);
  // A misspelt name and a name that is only the start of a pass name must both be rejected.
  for (const char* wrong : {"fuse-elementwsie", "fuse"}) {
    try {
      compileWith(g, built, testing::without({wrong}));
      // Reached only when the compile did not throw.
      ADD_FAILURE() << wrong << " was taken";
    } catch (const EngineError& e) {
      // The error names the unknown pass and then lists the passes, beginning with fold-constants.
      EXPECT_NE(std::string(e.what()).find("which is no pass; the passes are fold-constants"), std::string::npos)
          << e.what();
    }
  }
  // "lower" is a pass that cannot be switched off, so naming it throws.
  EXPECT_THROW(compileWith(g, built, testing::without({"lower"})), EngineError);
  ::setenv("TAVIK_DISABLE_PASSES", "fuse-elementwise,fold-constans", 1);
  // The environment list is split on commas, and one misspelt entry is enough to make the compile
  // throw.
  EXPECT_THROW(compileWith(g, built, {}), EngineError);
  ::setenv("TAVIK_DISABLE_PASSES", "fuse-elementwise", 1);
  // Taken before the variable is removed, so this compile runs without fuse-elementwise.
  const std::vector<std::string> steps = stepsOf(compileWith(g, built, {}));
  ::unsetenv("TAVIK_DISABLE_PASSES");
  // Without the element-wise rule, each of GELU's five operations is its own step.
  EXPECT_EQ(steps.size(), 5u) << "one loop per operation without the rule";
  ::setenv("TAVIK_DUMP_AFTER", "fuse-elementwsie", 1);
  // An unknown name given to the dump switch is an error too.
  EXPECT_THROW(compileWith(g, built, {}), EngineError);
  ::unsetenv("TAVIK_DUMP_AFTER");
}

TEST(PassSwitches, DumpAfterANamedPassShowsTheRewrittenIR) {
  Graph g;
  Built built = geluGraph(g);
  ::setenv("TAVIK_DUMP_AFTER", "fuse-elementwise", 1);
  ::testing::internal::CaptureStderr();
  // The dump goes to stderr, which is captured from before this compile until just after it.
  compileWith(g, built, {});
  const std::string dump = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TAVIK_DUMP_AFTER");
  // The dump has a header naming the pass, followed by the rewritten IR.
  EXPECT_NE(dump.find("after fuse-elementwise:\n"), std::string::npos) << dump;
  // The fused loop takes the input %0 as its first operand.
  EXPECT_NE(dump.find("elementwiseLoop(%0, "), std::string::npos) << dump;
  EXPECT_NE(dump.find("multiplication+erf+addition+multiplication+multiplication"), std::string::npos) << dump;
  // No other pass's IR is dumped.
  EXPECT_EQ(dump.find("after fuse-attention:"), std::string::npos) << "only the pass named";
}

}  // namespace
}  // namespace tavik::engine
