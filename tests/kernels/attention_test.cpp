#include "engine/kernels/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel_test_support.h"

namespace tavik::engine::kernels {
namespace {

using testing::allClose;
using testing::randomValues;

enum class Layout {
  Dense,        // [B, tokens, d]
  Interleaved,  // heads side by side in [outer, tokens, heads * d]
};

enum class Mask { None, Causal, BroadcastRows, WithInfinities, WholeRowMasked };

struct Case {
  const char* name;
  int64_t outer, heads, T, S, d, dv;
  Layout layout = Layout::Dense;
  Mask mask = Mask::None;
  float valueScale = 1.0f;  // multiplies q: large values make huge scores
  bool sharedKeys = false;  // k and v broadcast over heads with stride 0
  float shift = 0.0f;       // added to q and taken from k: every score far below zero
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Which of q, k, v and out are handed over in bfloat16 rather than float32.
enum class Handed { None, All, QueryAndOutput, KeysAndValues };
const char* handedName(Handed h) {
  switch (h) {
    case Handed::None: return "float32";
    case Handed::All: return "all_bf16";
    case Handed::QueryAndOutput: return "q_and_out_bf16";
    case Handed::KeysAndValues: return "k_and_v_bf16";
  }
  return "";
}

std::vector<uint16_t> bfloat16Bits(const std::vector<float>& x) {
  std::vector<uint16_t> bits(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float r = testing::roundToBFloat16(x[i]);
    uint32_t word;
    std::memcpy(&word, &r, 4);
    bits[i] = static_cast<uint16_t>(word >> 16);
  }
  return bits;
}

float fromBFloat16Bits(uint16_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits) << 16;
  float x;
  std::memcpy(&x, &word, 4);
  return x;
}

struct Tensor {
  std::vector<float> data;
  StridedShape view;
  float at(int64_t o, int64_t h, int64_t t, int64_t c) const {
    const Strides s = view.effectiveStrides();
    return data[o * s[0] + h * s[1] + t * s[2] + c * s[3]];
  }
};

Tensor makeTensor(const Case& c, int64_t tokens, int64_t width, uint32_t seed, bool shared = false) {
  const int64_t heads = shared ? 1 : c.heads;
  Tensor t;
  if (c.layout == Layout::Interleaved && !shared) {
    t.data = randomValues(c.outer * tokens * heads * width, seed);
    t.view = StridedShape({c.outer, c.heads, tokens, width}, {tokens * heads * width, width, heads * width, 1});
  } else {
    t.data = randomValues(c.outer * heads * tokens * width, seed);
    t.view = StridedShape({c.outer, c.heads, tokens, width},
                          {heads * tokens * width, shared ? 0 : tokens * width, width, 1});
  }
  return t;
}

// bfloat16 rounds q * scale, k and v and cuts the probabilities. The reference rounds the first
// three alike; as the row sums are taken of the cut probabilities, the cut (under 2^-8 relative,
// a bias and a spread of 2^-9 each way) moves a weighted mean by about 2^-9 max |v|.
void check(const Case& c, Isa isa, ComputePrecision precision, Handed handed = Handed::None) {
  if (!isaAvailable(isa)) GTEST_SKIP();
  const bool bf16 = precision == ComputePrecision::BFloat16;
  if (bf16 && isa == Isa::Avx2) GTEST_SKIP() << "AVX2 runs bfloat16 attention in float32";
  if (handed != Handed::None && !attentionTakesBFloat16(isa)) GTEST_SKIP() << "no bfloat16 dot products";
  SCOPED_TRACE(std::string(c.name) + " " + isaName(isa) + (bf16 ? " bf16 " : " f32 ") + handedName(handed));
  const bool qIn = handed == Handed::All || handed == Handed::QueryAndOutput;
  const bool kvIn = handed == Handed::All || handed == Handed::KeysAndValues;
  const bool outBf16 = qIn;
  Tensor q = makeTensor(c, c.T, c.d, 1), k = makeTensor(c, c.S, c.d, 2, c.sharedKeys),
         v = makeTensor(c, c.S, c.dv, 3, c.sharedKeys);
  for (float& x : q.data) x = x * c.valueScale + c.shift;
  for (float& x : k.data) x -= c.shift;
  Tensor out = makeTensor(c, c.T, c.dv, 4);
  std::fill(out.data.begin(), out.data.end(), NAN);

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mask;
  AttentionSpec spec{q.view, k.view, v.view, out.view};
  spec.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
  spec.precision = precision;
  spec.qBFloat16 = qIn;
  spec.kBFloat16 = spec.vBFloat16 = kvIn;
  spec.outBFloat16 = outBf16;
  switch (c.mask) {
    case Mask::None:
      break;
    case Mask::Causal:
    case Mask::WithInfinities:
    case Mask::WholeRowMasked:
      mask.assign(c.T * c.S, 0.0f);
      for (int64_t t = 0; t < c.T; ++t)
        for (int64_t s = 0; s < c.S; ++s) {
          if (s > t) mask[t * c.S + s] = c.mask == Mask::Causal ? -65504.0f : -inf;
          if (c.mask == Mask::WholeRowMasked && t == 1) mask[t * c.S + s] = -inf;
        }
      spec.mask = StridedShape({c.T, c.S});
      break;
    case Mask::BroadcastRows:
      mask = randomValues(c.S, 5, -3.0f, 3.0f);
      spec.mask = StridedShape({1, c.S});
      break;
  }
  Attention kernel(spec, isa);
  const float* maskData = mask.empty() ? nullptr : mask.data();
  if (handed == Handed::None) {
    kernel.execute(q.data.data(), k.data.data(), v.data.data(), out.data.data(), maskData);
  } else {
    const std::vector<uint16_t> qb = bfloat16Bits(q.data), kb = bfloat16Bits(k.data), vb = bfloat16Bits(v.data);
    std::vector<uint16_t> outb(out.data.size(), 0x7fc0);  // NaN where nothing is written
    kernel.executeMixed(qIn ? static_cast<const void*>(qb.data()) : q.data.data(),
                        kvIn ? static_cast<const void*>(kb.data()) : k.data.data(),
                        kvIn ? static_cast<const void*>(vb.data()) : v.data.data(),
                        outBf16 ? static_cast<void*>(outb.data()) : out.data.data(), maskData);
    if (outBf16)
      for (size_t i = 0; i < outb.size(); ++i) out.data[i] = fromBFloat16Bits(outb[i]);
  }

  auto fed = [&](float x) { return bf16 ? testing::roundToBFloat16(x) : x; };
  // A query handed over in bfloat16 is rounded before it is scaled, and again after.
  auto fedQuery = [&](float x, float scale) { return fed((qIn ? fed(x) : x) * scale); };
  // The kernel scales the queries by log2 e as well (its scores are powers of two) before rounding.
  const float log2e = 1.44269504088896341f, queryScale = spec.scale * log2e;
  // Naive reference: the full score row in double.
  std::vector<float> actual;
  std::vector<double> expected, tolerance;
  std::vector<double> scores(c.S);
  for (int64_t o = 0; o < c.outer; ++o)
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t t = 0; t < c.T; ++t) {
        double best = -INFINITY;
        for (int64_t s = 0; s < c.S; ++s) {
          double dot = 0;
          for (int64_t x = 0; x < c.d; ++x)
            dot += static_cast<double>(fedQuery(q.at(o, h, t, x), queryScale)) * fed(k.at(o, h, s, x));
          dot /= log2e;
          const double m = mask.empty() ? 0.0 : c.mask == Mask::BroadcastRows ? mask[s] : mask[t * c.S + s];
          scores[s] = dot + m;
          best = std::max(best, scores[s]);
        }
        double sum = 0;
        for (int64_t s = 0; s < c.S; ++s) sum += scores[s] = std::exp(scores[s] - best);
        for (int64_t x = 0; x < c.dv; ++x) {
          double value = 0;
          for (int64_t s = 0; s < c.S; ++s) value += scores[s] * fed(v.at(o, h, s, x));
          actual.push_back(out.at(o, h, t, x));
          expected.push_back(value / sum);
          // A bfloat16 output adds its own rounding, half a step of 2^-8 relative.
          tolerance.push_back((bf16 ? 2.5e-3 : 2e-5) + (outBf16 && std::isfinite(value / sum) ? std::abs(value / sum) * 0x1p-9 : 0.0));
        }
      }
  if (c.mask == Mask::WholeRowMasked) {
    // The masked row is NaN, as its softmax is; every other row is exact.
    for (size_t i = 0; i < actual.size(); ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(actual[i])) << i;
        actual[i] = 0, expected[i] = 0;
      }
    }
  }
  EXPECT_TRUE(allClose(actual, expected, tolerance)) << kernel.describe();
}

const Case cases[] = {
    {"single query and key", 1, 1, 1, 1, 1, 1},
    {"sizes below the tiles", 1, 2, 3, 5, 8, 8},
    {"odd head size", 1, 2, 7, 19, 17, 17},
    {"value width differs", 1, 1, 9, 33, 16, 24},
    {"query tile boundary", 1, 1, 64, 16, 8, 8},
    {"above the query tile", 1, 2, 65, 40, 40, 40},
    {"key tile boundary", 1, 1, 5, 256, 40, 40},
    {"above the key tile", 1, 1, 5, 257, 40, 40},
    {"several key tiles", 2, 1, 70, 600, 40, 40},
    {"cross attention, 77 keys", 2, 2, 70, 77, 40, 40},
    // Fewer batch indices than threads share one packing of K and V; this many pack per thread.
    {"more heads than threads", 4, 8, 9, 70, 16, 16},
    {"heads interleaved", 2, 3, 20, 30, 8, 8, Layout::Interleaved},
    {"keys shared by all heads", 1, 3, 10, 12, 8, 8, Layout::Dense, Mask::None, 1.0f, true},
    {"causal mask", 2, 2, 77, 77, 16, 16, Layout::Dense, Mask::Causal},
    {"mask broadcast over rows", 1, 2, 9, 300, 16, 16, Layout::Dense, Mask::BroadcastRows},
    {"-inf in the mask", 1, 1, 20, 260, 8, 8, Layout::Dense, Mask::WithInfinities},
    {"huge scores", 1, 2, 30, 300, 40, 40, Layout::Dense, Mask::None, 3000.0f},
    // 2^(score) would flush to zero: the probabilities must be measured from the scores' maximum.
    {"scores far below zero", 1, 2, 30, 300, 40, 40, Layout::Dense, Mask::None, 1.0f, false, 5.0f},
    {"a row masked out entirely", 1, 1, 6, 6, 8, 8, Layout::Dense, Mask::WholeRowMasked},
};

class AttentionCases : public ::testing::TestWithParam<std::tuple<Case, Isa, ComputePrecision>> {};

TEST_P(AttentionCases, MatchesTheScoreMatrixComputation) {
  check(std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Kernels, AttentionCases,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(Isa::Avx2, Isa::Avx512),
                                            ::testing::Values(ComputePrecision::Float32,
                                                              ComputePrecision::BFloat16)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  isaName(std::get<1>(info.param)) + "_" +
                                  testing::precisionName(std::get<2>(info.param));
                         });

// q, k, v and the output handed over in bfloat16 (as products that write bfloat16 give them) come
// out as the float32 hand-over does, up to the query's second rounding and the output's own.
class AttentionBFloat16Operands : public ::testing::TestWithParam<std::tuple<Case, Handed>> {};

TEST_P(AttentionBFloat16Operands, MatchTheScoreMatrixComputation) {
  check(std::get<0>(GetParam()), Isa::Avx512, ComputePrecision::BFloat16, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Kernels, AttentionBFloat16Operands,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(Handed::All, Handed::QueryAndOutput,
                                                              Handed::KeysAndValues)),
                         [](const auto& info) {
                           return testing::identifier(std::get<0>(info.param).name) + "_" +
                                  handedName(std::get<1>(info.param));
                         });

TEST(Attention, ScratchStaysSmallAtFullSize) {
  // Batch 2 with 8 heads at 4096 tokens: the score matrix alone would be 1 GiB.
  const Shape shape{16, 4096, 40};
  Attention kernel(AttentionSpec{shape, shape, shape, shape});
  EXPECT_LT(kernel.scratchBytes(), size_t(64) << 20);
}

TEST(Attention, RejectsShapesThatDoNotFit) {
  const Shape a{2, 5, 8};
  const AttentionSpec bad[] = {
      {a, Shape{2, 6, 7}, Shape{2, 6, 8}, a},   // head sizes differ
      {a, Shape{2, 6, 8}, Shape{2, 7, 8}, a},   // key and value counts differ
      {a, Shape{3, 6, 8}, Shape{3, 6, 8}, a},   // batch does not broadcast
      {a, Shape{2, 6, 8}, Shape{2, 6, 8}, Shape{2, 4, 8}},
  };
  for (const AttentionSpec& spec : bad) EXPECT_THROW(Attention{spec}, EngineError);
  AttentionSpec masked{a, a, a, a};
  masked.mask = StridedShape({5, 4});
  EXPECT_THROW(Attention{masked}, EngineError);
  Attention unmasked(AttentionSpec{a, a, a, a});
  std::vector<float> x(80);
  EXPECT_THROW(unmasked.execute(x.data(), x.data(), x.data(), x.data(), x.data()), EngineError);
  // bfloat16 operands need the bfloat16 loops, and a kernel prepared for them refuses float32.
  AttentionSpec handed{a, a, a, a};
  handed.qBFloat16 = true;
  EXPECT_THROW(Attention(handed, Isa::Avx2), EngineError);
  if (attentionTakesBFloat16(Isa::Avx512)) {
    handed.precision = ComputePrecision::BFloat16;
    Attention prepared(handed, Isa::Avx512);
    EXPECT_THROW(prepared.execute(x.data(), x.data(), x.data(), x.data()), EngineError);
  }
}

}  // namespace
}  // namespace tavik::engine::kernels
