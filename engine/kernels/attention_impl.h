#pragma once
// The tiled attention loops over a lane type V; see attention.h for what they compute and
// attention_plan.h for the layout. Internal linkage throughout: see CMakeLists.txt.

#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/kernels/attention_plan.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

// Not std::min: no out-of-line template may be shared with the other instruction-set file.
inline int64_t smallerOf(int64_t a, int64_t b) { return a < b ? a : b; }

// f.template operator()<K>() for the K in [1, Max] that equals n.
template <int Max, class Body>
void withCount(int64_t n, Body&& f) {
  [&]<int... K>(std::integer_sequence<int, K...>) {
    ((n == K + 1 ? (f.template operator()<K + 1>(), 0) : 0), ...);
  }(std::make_integer_sequence<int, Max>{});
}

// With 16 lanes: dst[c * dstStride + i] = rowWords(i, c0)[c - c0] for rows i in [0, 16) and c in
// [0, columns), through 16 x 16 transposes in registers; only the first `validLanes` of each
// stored row are written. rowWords(i, c0) gives 16 words of row i from column c0, 0 past its end.
template <class V, class RowWords>
[[gnu::always_inline]] inline void transposeRows(int64_t columns, RowWords&& rowWords, float* dst, int64_t dstStride,
                                               int64_t validLanes) {
  for (int64_t c0 = 0; c0 < columns; c0 += 16) {
    typename V::I r[16];
    for (int i = 0; i < 16; ++i) r[i] = rowWords(i, c0);
    V::transpose16(r);
    const int64_t n = smallerOf(16, columns - c0);
    if (validLanes >= 16) {
      for (int64_t c = 0; c < n; ++c) V::store(dst + (c0 + c) * dstStride, V::bitsToFloat(r[c]));
    } else {
      for (int64_t c = 0; c < n; ++c) V::storePartial(dst + (c0 + c) * dstStride, V::bitsToFloat(r[c]), validLanes);
    }
  }
}

// The one register tile both products of attention are made of:
//   acc[r][n] = init + sum over c in [0, depth) of a[r * aStride + c] * b[c * bStride + n * W]
// with a's word broadcast and b's row loaded as NV vectors. For the scores the rows are keys and
// the depth head channels; for the output the rows are value channels and the depth keys; the
// lanes are queries in both. Dot says what a word is and how two multiply into an accumulator.
template <class Dot, int R, int NV, class Init, class Finish>
inline void microTile(const typename Dot::Word* a, int64_t aStride, const typename Dot::Word* b, int64_t bStride,
                      int64_t depth, Init&& init, Finish&& finish) {
  using F = typename Dot::F;
  constexpr int W = Dot::W;
  F acc[R][NV];
  init(acc);
  for (int64_t c = 0; c < depth; ++c) {
    typename Dot::Vector bv[NV];
    #pragma GCC unroll 16
    for (int n = 0; n < NV; ++n) bv[n] = Dot::load(b + c * bStride + n * W);
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const typename Dot::Vector av = Dot::broadcast(a[r * aStride + c]);
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) acc[r][n] = Dot::madd(acc[r][n], av, bv[n]);
    }
  }
  finish(acc);
}

// tile.template operator()<Rows, Vectors>(row, vector) over rows [0, rows) x vectors [0, vectors)
// in blocks of R x NV, the remainders in smaller blocks.
template <int R, int NV, class Tile>
void forEachTile(int64_t rows, int64_t vectors, Tile&& tile) {
  for (int64_t n0 = 0; n0 < vectors; n0 += NV) {
    withCount<NV>(smallerOf(NV, vectors - n0), [&]<int N>() {
      int64_t r0 = 0;
      for (; r0 + R <= rows; r0 += R) tile.template operator()<R, N>(r0, n0);
      if (r0 < rows) withCount<R>(rows - r0, [&]<int M>() { tile.template operator()<M, N>(r0, n0); });
    });
  }
}

// Float32 words: products by fused multiply-add.
template <class V>
struct Float32Dot {
  using Word = float;
  using F = typename V::F;
  using Vector = F;
  static constexpr int W = V::width;
  static Vector load(const float* p) { return V::load(p); }
  static Vector broadcast(float x) { return V::set(x); }
  static F madd(F acc, Vector a, Vector b) { return V::fmadd(a, b, acc); }
};

// The float32 product format: K rows as they are, V transposed, probabilities over their scores.
template <class V>
struct Float32Products {
  using Dot = Float32Dot<V>;
  using Word = float;
  using F = typename V::F;
  static constexpr int W = V::width;
  // As many accumulators as the register file holds beside the operands (32 registers with
  // AVX-512, 16 with AVX2).
  static constexpr int laneVectors = W == 16 ? 4 : 2;
  static constexpr int scoreRows = W == 16 ? 6 : 5;
  static constexpr int valueRows = W == 16 ? 5 : 5;

  // Operands and output in float32 only.
  static constexpr bool takesBFloat16 = false;

  static int64_t valueDepth(int64_t keys) { return keys; }

  // Keys [j0, j1) of batch index b.
  static void pack(const AttentionPlan& p, int64_t b, Word* kp, Word* vt, int64_t j0, int64_t j1) {
    const int64_t d = p.headSize, dv = p.valueSize;
    const float* k = static_cast<const float*>(p.k) + p.kOffset[b];
    for (int64_t j = j0; j < j1; ++j)
      for (int64_t c = 0; c < d; ++c) kp[j * d + c] = k[j * p.kRow + c * p.kCol];
    const float* v = static_cast<const float*>(p.v) + p.vOffset[b];
    for (int64_t c = 0; c < dv; ++c)
      for (int64_t j = j0; j < j1; ++j)
        vt[j / p.keyTile * p.valueBlockWords + c * p.keyTile + j % p.keyTile] = v[j * p.vRow + c * p.vCol];
  }

  // qt [headWords, queryLanes] of `rows` queries from element `at` of q, zero in the lanes past them.
  static void loadQueries(const AttentionPlan& p, int64_t at, int64_t rows, Word* qt) {
    const float* q = static_cast<const float*>(p.q) + at;
    const int64_t lanes = p.queryLanes, d = p.headSize;
    if constexpr (W == 16) {
      if (p.qCol == 1) {
        const F scale = V::set(p.scale);
        for (int64_t t0 = 0; t0 < lanes; t0 += 16) {
          transposeRows<V>(
              d,
              [&](int64_t i, int64_t c0) {
                return t0 + i < rows ? V::floatToBits(V::mul(V::loadPartial(q + (t0 + i) * p.qRow + c0, d - c0), scale))
                                     : V::floatToBits(V::zero());
              },
              qt + t0, lanes, 16);
        }
        return;
      }
    }
    for (int64_t c = 0; c < d; ++c) {
      Word* row = qt + c * lanes;
      for (int64_t t = 0; t < rows; ++t) row[t] = q[t * p.qRow + c * p.qCol] * p.scale;
      for (int64_t t = rows; t < lanes; ++t) row[t] = 0.0f;
    }
  }

  // 2^x to about 2e-7 relative. With AVX-512 as 2^(x - floor x) 2^floor x with a quintic for the
  // first factor: vreduceps gives x - floor x and vscalefps multiplies by 2^floor x, both
  // exactly, and take -inf to 0 and keep NaN.
  static F exp2(F x) {
    if constexpr (W == 16) {
      const F f = _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      F y = V::set(1.87623326e-3f);
      y = V::fmadd(y, f, V::set(8.99258628e-3f));
      y = V::fmadd(y, f, V::set(5.58235981e-2f));
      y = V::fmadd(y, f, V::set(2.40154535e-1f));
      y = V::fmadd(y, f, V::set(6.93152964e-1f));
      y = V::fmadd(y, f, V::set(9.99999940e-1f));
      return _mm512_scalef_ps(y, x);
    } else {
      return Math<V>::exp(V::mul(x, V::set(0.693147180559945309f)));
    }
  }

  // The probabilities overwrite their scores.
  static Word* probabilities(float* scores, float*) { return scores; }
  // Keys j and j + 1 (when `second`) at lanes [lane, lane + W), added to `sum` as stored.
  static void storeProbabilities(const AttentionPlan& p, Word* pt, int64_t j, int64_t lane, F first, F next,
                                 bool second, F& sum) {
    V::store(pt + j * p.queryLanes + lane, first);
    if (second) V::store(pt + (j + 1) * p.queryLanes + lane, next);
    sum = V::add(sum, V::add(first, next));
  }
};

// The tile loop shared by every product format: scores, mask, online softmax, values, output.
template <class V, class Products>
struct AttentionLoops {
  using F = typename V::F;
  using Word = typename Products::Word;
  using Dot = typename Products::Dot;
  static constexpr int W = V::width;

  // Keys [j0, j1) (j0 even) of batch index b into the shared packed operands.
  static void packShared(const AttentionPlan& p, int64_t b, int64_t j0, int64_t j1) {
    Word* kp = reinterpret_cast<Word*>(p.sharedPacked);
    Products::pack(p, b, kp, kp + p.keys * p.headWords, j0, j1);
  }

  struct Tile {
    Word* queries;        // [headWords, lanes]
    float* scores;        // [keyTile, lanes]
    Word* probabilities;  // [keyTile words, lanes]
    float* output;        // [valueSize, lanes], unnormalised
    // [lanes] each. runMax is what the probabilities so far are measured from: 0 at first without a
    // mask (see acceptTile), the running maximum once a tile has been done against its own.
    float *runMax, *runSum, *correction, *tileMax, *tileSum;
    float* staged;        // [lanes, valueSize]: normalised rows on their way to bfloat16
  };

  // Scores of keys [j0, j0 + count) against the tile's queries, and their maximum per query.
  static void scores(const AttentionPlan& p, const Tile& t, const Word* kp, int64_t j0, int64_t count) {
    const int64_t lanes = p.queryLanes, hw = p.headWords;
    const bool trackMax = !p.mask;
    forEachTile<Products::scoreRows, Products::laneVectors>(count, lanes / W, [&]<int R, int NV>(int64_t r0,
                                                                                                 int64_t n0) {
      microTile<Dot, R, NV>(
          kp + (j0 + r0) * hw, hw, t.queries + n0 * W, lanes, hw,
          [](F(&acc)[R][NV]) {
            #pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
              #pragma GCC unroll 16
              for (int n = 0; n < NV; ++n) acc[r][n] = V::zero();
          },
          [&](F(&acc)[R][NV]) {
            #pragma GCC unroll 16
            for (int n = 0; n < NV; ++n) {
              float* column = t.scores + r0 * lanes + (n0 + n) * W;
              F m = V::load(t.tileMax + (n0 + n) * W);
              #pragma GCC unroll 16
              for (int r = 0; r < R; ++r) {
                V::store(column + r * lanes, acc[r][n]);
                m = V::max(m, acc[r][n]);
              }
              if (trackMax) V::store(t.tileMax + (n0 + n) * W, m);
            }
          });
    });
  }

  // Probabilities of keys [j0, j0 + count) measured from runMax as it stands, made as they leave
  // the register tile (the exponentials then run beside the next tile's products, and the scores
  // are never stored); their sums go to tileSum. Scores rarely move far from where the first tile
  // puts them, so this spares the per-tile maximum and rescaling too: see acceptTile.
  static void scoresToProbabilities(const AttentionPlan& p, const Tile& t, const Word* kp, int64_t j0, int64_t count) {
    // With words of two keys, a pair must not straddle two register tiles.
    static_assert(Products::scoreRows % 2 == 0 || !Products::takesBFloat16);
    const int64_t lanes = p.queryLanes, hw = p.headWords;
    forEachTile<Products::scoreRows, Products::laneVectors>(count, lanes / W, [&]<int R, int NV>(int64_t r0,
                                                                                                 int64_t n0) {
      microTile<Dot, R, NV>(
          kp + (j0 + r0) * hw, hw, t.queries + n0 * W, lanes, hw,
          [&](F(&acc)[R][NV]) {
            #pragma GCC unroll 16
            for (int n = 0; n < NV; ++n) {
              const F from = V::sub(V::zero(), V::load(t.runMax + (n0 + n) * W));
              #pragma GCC unroll 16
              for (int r = 0; r < R; ++r) acc[r][n] = from;
            }
          },
          [&](F(&acc)[R][NV]) {
            #pragma GCC unroll 16
            for (int n = 0; n < NV; ++n) {
              F sum = V::load(t.tileSum + (n0 + n) * W);
              #pragma GCC unroll 16
              for (int r = 0; r < R; r += 2) {
                const F first = Products::exp2(acc[r][n]);
                const F next = r + 1 < R ? Products::exp2(acc[r + 1][n]) : V::zero();
                Products::storeProbabilities(p, t.probabilities, r0 + r, (n0 + n) * W, first, next, r + 1 < R, sum);
              }
              V::store(t.tileSum + (n0 + n) * W, sum);
            }
          });
    });
  }

  // Whether the probabilities scoresToProbabilities made can stand: for each query the tile's sum
  // at most 2^16 (so no probability is above it, and the output cannot grow much beyond what
  // rescaling would keep), and the sum so far at least 2^-16 (so its largest probability is at
  // least 2^-16 / keys, and what flushes to zero, under 2^-126, weighs nothing next to it), neither
  // infinite nor NaN. Then they join the running sums; otherwise the tile must be done again
  // against its own maximum. Clears tileSum either way.
  static bool acceptTile(const AttentionPlan& p, const Tile& t) {
    const int64_t lanes = p.queryLanes;
    const F high = V::set(0x1p16f), low = V::set(0x1p-16f);
    bool accepted = true;
    for (int64_t n = 0; n < lanes; n += W) {
      const F sum = V::load(t.tileSum + n), total = V::add(V::load(t.runSum + n), sum);
      accepted = accepted && !V::any(V::greaterThan(sum, high)) && !V::any(V::lessThan(total, low)) &&
                 !V::any(V::isNan(total));
    }
    for (int64_t n = 0; n < lanes; n += W) {
      if (accepted) V::store(t.runSum + n, V::add(V::load(t.runSum + n), V::load(t.tileSum + n)));
      V::store(t.tileSum + n, V::zero());
    }
    return accepted;
  }

  // Adds the mask (in powers of two, as the scores) to the scores of `rows` queries from t0 and
  // keys [j0, j0 + count), then takes the maximum per query.
  static void addMask(const AttentionPlan& p, const Tile& t, int64_t b, int64_t t0, int64_t rows, int64_t j0,
                      int64_t count) {
    const int64_t lanes = p.queryLanes;
    const float* m = p.mask + p.maskOffset[b] + t0 * p.maskRow + j0 * p.maskCol;
    for (int64_t j = 0; j < count; ++j) {
      float* row = t.scores + j * lanes;
      for (int64_t i = 0; i < rows; ++i) row[i] += m[i * p.maskRow + j * p.maskCol] * 1.44269504088896341f;
    }
    for (int64_t n = 0; n < lanes; n += W) {
      F best = V::set(-INFINITY);
      for (int64_t j = 0; j < count; ++j) best = V::max(best, V::load(t.scores + j * lanes + n));
      V::store(t.tileMax + n, best);
    }
  }

  // Online softmax over keys [0, count) of the tile: folds them into the running maximum and
  // sum, writes 2^(score - max) as the value product's operand and the factor by which the
  // earlier partial output must be scaled.
  static void softmax(const AttentionPlan& p, const Tile& t, int64_t count) {
    const int64_t lanes = p.queryLanes;
    const F negativeInfinity = V::set(-INFINITY);
    for (int64_t n = 0; n < lanes; n += W) {
      const F runMax = V::load(t.runMax + n);
      const F newMax = V::max(runMax, V::load(t.tileMax + n));
      // A query masked out so far has max -inf; measure from 0 so that exp gives 0, not NaN.
      const F shift = V::select(V::lessThan(negativeInfinity, newMax), newMax, V::zero());
      const F correction = Products::exp2(V::sub(runMax, shift));
      F sum = V::zero();
      for (int64_t j = 0; j < count; j += 2) {
        const bool second = j + 1 < count;
        const F first = Products::exp2(V::sub(V::load(t.scores + j * lanes + n), shift));
        const F next = second ? Products::exp2(V::sub(V::load(t.scores + (j + 1) * lanes + n), shift)) : V::zero();
        Products::storeProbabilities(p, t.probabilities, j, n, first, next, second, sum);
      }
      V::store(t.runSum + n, V::fmadd(V::load(t.runSum + n), correction, sum));
      V::store(t.runMax + n, newMax);
      V::store(t.correction + n, correction);
      V::store(t.tileMax + n, negativeInfinity);
    }
  }

  // output = output * correction (when `rescale`) + probabilities x V over keys [j0, j0 + count).
  static void values(const AttentionPlan& p, const Tile& t, const Word* vt, int64_t j0, int64_t count, bool rescale) {
    const int64_t lanes = p.queryLanes, depth = Products::valueDepth(count);
    const Word* a = vt + j0 / p.keyTile * p.valueBlockWords;
    forEachTile<Products::valueRows, Products::laneVectors>(
        p.valueSize, lanes / W, [&]<int R, int NV>(int64_t r0, int64_t n0) {
          float* out = t.output + r0 * lanes + n0 * W;
          microTile<Dot, R, NV>(
              a + r0 * p.keyTileWords, p.keyTileWords, t.probabilities + n0 * W, lanes, depth,
              [&](F(&acc)[R][NV]) {
                #pragma GCC unroll 16
                for (int n = 0; n < NV; ++n) {
                  const F c = rescale ? V::load(t.correction + (n0 + n) * W) : V::set(1.0f);
                  #pragma GCC unroll 16
                  for (int r = 0; r < R; ++r) {
                    const F o = V::load(out + r * lanes + n * W);
                    acc[r][n] = rescale ? V::mul(o, c) : o;
                  }
                }
              },
              [&](F(&acc)[R][NV]) {
                #pragma GCC unroll 16
                for (int r = 0; r < R; ++r)
                  #pragma GCC unroll 16
                  for (int n = 0; n < NV; ++n) V::store(out + r * lanes + n * W, acc[r][n]);
              });
        });
  }

  // out[t0 + i, c] = output[c, i] / sum[i] for the tile's `rows` queries, from element `at` of out.
  static void writeOutput(const AttentionPlan& p, const Tile& t, int64_t at, int64_t rows) {
    if constexpr (Products::takesBFloat16) {
      if (p.outBFloat16) {
        normalise(p, t, t.staged, p.valueSize, 1, rows);
        uint16_t* out = static_cast<uint16_t*>(p.out) + at;
        for (int64_t i = 0; i < rows; ++i)
          Products::roundRow(t.staged + i * p.valueSize, p.valueSize, out + i * p.outRow, p.outCol);
        return;
      }
    }
    normalise(p, t, static_cast<float*>(p.out) + at, p.outRow, p.outCol, rows);
  }

  // The tile's normalised output rows into out [rows, valueSize] with the given strides.
  static void normalise(const AttentionPlan& p, const Tile& t, float* out, int64_t outRow, int64_t outCol,
                        int64_t rows) {
    const int64_t lanes = p.queryLanes, dv = p.valueSize;
    for (int64_t n = 0; n < lanes; n += W) V::store(t.tileMax + n, V::div(V::set(1.0f), V::load(t.runSum + n)));
    const float* inverse = t.tileMax;
    if constexpr (W == 16) {
      if (outCol == 1) {
        for (int64_t c0 = 0; c0 < dv; c0 += 16) {
          transposeRows<V>(
              rows,
              [&](int64_t i, int64_t n) {
                return c0 + i < dv ? V::floatToBits(V::mul(V::load(t.output + (c0 + i) * lanes + n), V::load(inverse + n)))
                                   : V::floatToBits(V::zero());
              },
              out + c0, outRow, dv - c0);
        }
        return;
      }
    }
    for (int64_t i = 0; i < rows; ++i) {
      float* dst = out + i * outRow;
      const float f = inverse[i];
      for (int64_t c = 0; c < dv; ++c) dst[c * outCol] = t.output[c * lanes + i] * f;
    }
  }

  // Work items [begin, end). *packedBatch is the batch index whose K and V this thread's scratch
  // holds (-1: none yet); the caller keeps it between calls within one run.
  static void run(const AttentionPlan& p, int64_t begin, int64_t end, int64_t* packedBatch) {
    const int64_t lanes = p.queryLanes, S = p.keys;
    // K and V packed by this thread, or once for all of them.
    const int64_t ownPacked = p.sharedPacked ? 0 : p.packedFloats;
    float* base = reinterpret_cast<float*>(scratch(ScratchSlot::Tile, (ownPacked + p.tileFloats) * sizeof(float)));
    Word* kp = reinterpret_cast<Word*>(p.sharedPacked ? p.sharedPacked : base);
    Word* vt = kp + S * p.headWords;
    float* tile = base + ownPacked;
    Tile t;
    t.queries = reinterpret_cast<Word*>(tile);
    t.scores = tile + p.headWords * lanes;
    t.output = t.scores + p.keyTile * lanes;
    t.runMax = t.output + p.valueSize * lanes;
    t.runSum = t.runMax + lanes;
    t.correction = t.runSum + lanes;
    t.tileMax = t.correction + lanes;
    t.tileSum = t.tileMax + lanes;
    t.probabilities = Products::probabilities(t.scores, t.tileSum + lanes);
    t.staged = tile + p.tileFloats - (p.outBFloat16 ? lanes * p.valueSize : 0);

    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / p.queryTiles;
      const int64_t t0 = (item % p.queryTiles) * p.queryTile;
      const int64_t rows = smallerOf(p.queryTile, p.queries - t0);
      if (!p.sharedPacked && b != *packedBatch) {
        Products::pack(p, b, kp, vt, 0, S);
        *packedBatch = b;
      }
      Products::loadQueries(p, p.qOffset[b] + t0 * p.qRow, rows, t.queries);
      // With a mask every tile is rescaled, from -inf (a query masked out entirely comes out NaN).
      const float start = p.mask ? -INFINITY : 0.0f;
      for (int64_t i = 0; i < lanes; ++i) {
        t.runMax[i] = start;
        t.tileMax[i] = -INFINITY;
        t.runSum[i] = 0.0f;
        t.tileSum[i] = 0.0f;
      }
      for (int64_t i = 0; i < p.valueSize * lanes; ++i) t.output[i] = 0.0f;

      for (int64_t j0 = 0; j0 < S; j0 += p.keyTile) {
        const int64_t count = smallerOf(p.keyTile, S - j0);
        if (!p.mask) {
          scoresToProbabilities(p, t, kp, j0, count);
          if (acceptTile(p, t)) {
            values(p, t, vt, j0, count, false);
            continue;
          }
          // Scores far from 0 from the start: the first tile takes its own maximum, as with a mask.
          if (j0 == 0)
            for (int64_t i = 0; i < lanes; ++i) t.runMax[i] = -INFINITY;
        }
        scores(p, t, kp, j0, count);
        if (p.mask) addMask(p, t, b, t0, rows, j0, count);
        softmax(p, t, count);
        values(p, t, vt, j0, count, true);
      }
      writeOutput(p, t, p.outOffset[b] + t0 * p.outRow, rows);
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
