#pragma once
// The tiled attention loops over a lane type V; see attention.h for what they compute.
// Internal linkage throughout: see CMakeLists.txt.

#include <cmath>
#include <cstdint>

#include "engine/kernels/attention_plan.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

// Where a product's operands live in the per-thread scratch, and the sizes they are padded to.
struct AttentionTile {
  int64_t keysPadded, dvPadded, queryTile, keyTile;
  float* scores;      // [queryTile, keyTile]
  float* output;      // [queryTile, dvPadded], unnormalised
  float* rowMax;      // [queryTile]
  float* rowSum;      // [queryTile]
  float* correction;  // [queryTile]
  void* operands;     // the product's packed K, V and queries
};

// Not std::min: no out-of-line template may be shared with the other instruction-set file.
inline int64_t smallerOf(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t roundUpTo(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

// Register blocking: block.template operator()<Rows>(i) over [0, rows) in steps of Rows, the
// remainder one row at a time.
template <int Rows, class Block>
void blockRows(int64_t rows, Block&& block) {
  int64_t i = 0;
  for (; i + Rows <= rows; i += Rows) block.template operator()<Rows>(i);
  for (; i < rows; ++i) block.template operator()<1>(i);
}

// The same over [0, lanes) in vectors of `width` lanes, `Vectors` at a time, then one at a time.
template <int Vectors, int width, class Block>
void blockColumns(int64_t lanes, Block&& block) {
  int64_t j = 0;
  for (; j + Vectors * width <= lanes; j += Vectors * width) block.template operator()<Vectors>(j);
  for (; j < lanes; j += width) block.template operator()<1>(j);
}

// The two matrix products of attention in float32: K packed transposed to [d, keys], V to
// [keys, dv], both zero-padded to whole vectors.
template <class V>
struct Float32Products {
  using F = typename V::F;
  static constexpr int W = V::width;
  static constexpr int scoreRowBlock = 4;
  // As many accumulators as the register file holds beside the operands (32 registers with
  // AVX-512, 16 with AVX2).
  static constexpr int scoreVectors = W == 16 ? 4 : 2;
  static constexpr int valueRowBlock = W == 16 ? 8 : 4;
  static constexpr int valueVectors = W == 16 ? 3 : 2;

  struct Operands {
    float* kt;
    float* vp;
    float* qs;
  };

  // Packed K and V of one batch index, and the per-thread query tile.
  static int64_t packedFloats(const AttentionPlan& p, const AttentionTile& t) {
    return p.headSize * t.keysPadded + t.keysPadded * t.dvPadded;
  }
  static int64_t tileFloats(const AttentionPlan& p, const AttentionTile& t) { return t.queryTile * p.headSize; }

  static void carvePacked(const AttentionPlan& p, const AttentionTile& t, float* base, Operands& o) {
    o.kt = base;
    o.vp = o.kt + p.headSize * t.keysPadded;
  }
  static void carveTile(const AttentionPlan&, const AttentionTile&, float* base, Operands& o) { o.qs = base; }

  // Keys [j0, j1) of batch index b (zero beyond the last key).
  static void pack(const AttentionPlan& p, const AttentionTile& t, int64_t b, const Operands& o, int64_t j0,
                   int64_t j1) {
    const int64_t d = p.headSize, dv = p.valueSize, S = p.keys;
    const float* k = p.k + p.kOffset[b];
    for (int64_t c = 0; c < d; ++c) {
      float* row = o.kt + c * t.keysPadded;
      for (int64_t j = j0; j < j1; ++j) row[j] = j < S ? k[j * p.kRow + c * p.kCol] : 0.0f;
    }
    const float* v = p.v + p.vOffset[b];
    for (int64_t j = j0; j < j1; ++j) {
      float* row = o.vp + j * t.dvPadded;
      for (int64_t c = 0; c < t.dvPadded; ++c) row[c] = (j < S && c < dv) ? v[j * p.vRow + c * p.vCol] : 0.0f;
    }
  }

  static void loadQueries(const AttentionPlan& p, const float* q, int64_t rows, Operands& o) {
    const int64_t d = p.headSize;
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t c = 0; c < d; ++c) o.qs[i * d + c] = q[i * p.qRow + c * p.qCol] * p.scale;
  }

  // scores[r][0, NV*W) = qs[r] . kt[:, 0, NV*W) for R query rows.
  template <int R, int NV>
  static void scoreBlock(const float* qs, int64_t d, const float* kt, int64_t ktStride, float* scores,
                         int64_t scoreStride) {
    F acc[R][NV];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) acc[r][n] = V::zero();
    for (int64_t c = 0; c < d; ++c) {
      F kv[NV];
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) kv[n] = V::load(kt + c * ktStride + n * W);
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const F qv = V::set(qs[r * d + c]);
        #pragma GCC unroll 16
        for (int n = 0; n < NV; ++n) acc[r][n] = V::fmadd(qv, kv[n], acc[r][n]);
      }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) V::store(scores + r * scoreStride + n * W, acc[r][n]);
  }

  static void scores(const AttentionPlan& p, const AttentionTile& t, const Operands& o, int64_t rows, int64_t j0,
                     int64_t columns) {
    const int64_t d = p.headSize, Sk = t.keyTile;
    blockRows<scoreRowBlock>(rows, [&]<int R>(int64_t i) {
      blockColumns<scoreVectors, W>(columns, [&]<int NV>(int64_t j) {
        scoreBlock<R, NV>(o.qs + i * d, d, o.kt + j0 + j, t.keysPadded, t.scores + i * Sk + j, Sk);
      });
    });
  }

  // The probabilities overwrite their scores; the exponential is the accurate one.
  static constexpr bool exactExponential = true;
  static void storeProbabilities(const AttentionTile& t, Operands&, int64_t i, int64_t j, F e, int64_t n) {
    float* at = t.scores + i * t.keyTile + j;
    if (n >= W) {
      V::store(at, e);
    } else {
      V::storePartial(at, e, n);
    }
  }
  static void finishRow(const AttentionTile&, Operands&, int64_t, int64_t) {}

  // o[r][0, NV*W) = o[r] * correction[r] + p[r][0, count) . vp[0, count)[0, NV*W).
  template <int R, int NV>
  static void valueBlock(const float* p, int64_t pStride, int64_t count, const float* vp, int64_t vpStride,
                         const float* correction, float* o, int64_t oStride) {
    F acc[R][NV];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const F c = V::set(correction[r]);
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) acc[r][n] = V::mul(V::load(o + r * oStride + n * W), c);
    }
    for (int64_t j = 0; j < count; ++j) {
      F vv[NV];
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) vv[n] = V::load(vp + j * vpStride + n * W);
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const F pv = V::set(p[r * pStride + j]);
        #pragma GCC unroll 16
        for (int n = 0; n < NV; ++n) acc[r][n] = V::fmadd(pv, vv[n], acc[r][n]);
      }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) V::store(o + r * oStride + n * W, acc[r][n]);
  }

  static void values(const AttentionTile& t, const Operands& o, int64_t rows, int64_t j0, int64_t valid) {
    const int64_t Sk = t.keyTile, dvp = t.dvPadded;
    const float* vp = o.vp + j0 * dvp;
    blockRows<valueRowBlock>(rows, [&]<int R>(int64_t i) {
      blockColumns<valueVectors, W>(dvp, [&]<int NV>(int64_t c) {
        valueBlock<R, NV>(t.scores + i * Sk, Sk, valid, vp + c, dvp, t.correction + i, t.output + i * dvp + c, dvp);
      });
    });
  }
};

// The tile loop shared by every product format: scores, mask, online softmax, values, output.
template <class V, class Products>
struct AttentionLoops {
  using F = typename V::F;
  static constexpr int W = V::width;

  // Online softmax step for row i: folds its scores [0, count) into the running max and sum,
  // hands e^(score - max) to the products' store and returns the factor the earlier partial
  // output needs.
  static float softmaxStep(const AttentionTile& t, typename Products::Operands& operands, int64_t i, int64_t count) {
    const float* scores = t.scores + i * t.keyTile;
    F mv = V::set(-INFINITY);
    int64_t j = 0;
    for (; j + W <= count; j += W) mv = V::max(mv, V::load(scores + j));
    float tileMax = V::reduceMax(mv);
    for (; j < count; ++j) tileMax = scores[j] > tileMax ? scores[j] : tileMax;
    float& runningMax = t.rowMax[i];
    const float newMax = runningMax > tileMax ? runningMax : tileMax;
    // A row masked out so far has max -inf; measure from 0 so that exp gives 0, not NaN.
    const float shift = newMax == -INFINITY ? 0.0f : newMax;
    const float correction = expf(runningMax - shift);
    const F s = V::set(shift);
    auto exponential = [](F x) {
      if constexpr (Products::exactExponential) {
        return Math<V>::exp(x);
      } else {
        return Math<V>::expOfNonPositive(x);
      }
    };
    F sum = V::zero();
    for (j = 0; j + W <= count; j += W) {
      const F e = exponential(V::sub(V::load(scores + j), s));
      Products::storeProbabilities(t, operands, i, j, e, W);
      sum = V::add(sum, e);
    }
    if (j < count) {
      const int64_t rest = count - j;
      // Masked-off lanes load 0 and would add e^-max: keep only the row's own lanes.
      const F e = V::mul(exponential(V::sub(V::loadPartial(scores + j, rest), s)),
                         V::loadPartial(Math<V>::ones, rest));
      Products::storeProbabilities(t, operands, i, j, e, rest);
      sum = V::add(sum, e);
    }
    Products::finishRow(t, operands, i, count);
    t.rowSum[i] = t.rowSum[i] * correction + V::reduceAdd(sum);
    runningMax = newMax;
    return correction;
  }

  static AttentionTile tileOf(const AttentionPlan& p) {
    AttentionTile t{};
    t.keysPadded = roundUpTo(p.keys, W);
    t.dvPadded = roundUpTo(p.valueSize, W);
    t.queryTile = p.queryTile;
    t.keyTile = p.keyTile;
    return t;
  }

  // Keys [j0, j1) (multiples of W) of batch index b into the shared packed operands.
  static void packShared(const AttentionPlan& p, int64_t b, int64_t j0, int64_t j1) {
    const AttentionTile t = tileOf(p);
    typename Products::Operands operands{};
    Products::carvePacked(p, t, p.sharedPacked, operands);
    Products::pack(p, t, b, operands, j0, j1);
  }

  static void run(const AttentionPlan& p, int64_t begin, int64_t end) {
    const int64_t dv = p.valueSize, S = p.keys;
    AttentionTile t = tileOf(p);
    const int64_t Tq = t.queryTile, Sk = t.keyTile;
    // K and V packed by this thread, or once for all of them.
    const int64_t ownPacked = p.sharedPacked ? 0 : roundUpTo(Products::packedFloats(p, t), 16);
    const int64_t tileOperands = roundUpTo(Products::tileFloats(p, t), 16);
    float* base = reinterpret_cast<float*>(scratch(
        ScratchSlot::Tile, (ownPacked + tileOperands + Tq * Sk + Tq * t.dvPadded + 3 * Tq) * sizeof(float)));
    typename Products::Operands operands{};
    Products::carvePacked(p, t, p.sharedPacked ? p.sharedPacked : base, operands);
    Products::carveTile(p, t, base + ownPacked, operands);
    t.scores = base + ownPacked + tileOperands;
    t.output = t.scores + Tq * Sk;
    t.rowMax = t.output + Tq * t.dvPadded;
    t.rowSum = t.rowMax + Tq;
    t.correction = t.rowSum + Tq;

    int64_t packed = -1;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / p.queryTiles;
      const int64_t t0 = (item % p.queryTiles) * Tq;
      const int64_t rows = smallerOf(Tq, p.queries - t0);
      if (!p.sharedPacked && b != packed) {
        Products::pack(p, t, b, operands, 0, t.keysPadded);
        packed = b;
      }
      Products::loadQueries(p, p.q + p.qOffset[b] + t0 * p.qRow, rows, operands);
      for (int64_t i = 0; i < rows; ++i) {
        t.rowMax[i] = -INFINITY;
        t.rowSum[i] = 0.0f;
        for (int64_t c = 0; c < t.dvPadded; ++c) t.output[i * t.dvPadded + c] = 0.0f;
      }

      for (int64_t j0 = 0; j0 < S; j0 += Sk) {
        const int64_t columns = smallerOf(Sk, t.keysPadded - j0);
        const int64_t valid = smallerOf(Sk, S - j0);
        Products::scores(p, t, operands, rows, j0, columns);
        for (int64_t i = 0; i < rows; ++i) {
          float* row = t.scores + i * Sk;
          if (p.mask) {
            const float* m = p.mask + p.maskOffset[b] + (t0 + i) * p.maskRow + j0 * p.maskCol;
            if (p.maskCol == 1) {
              int64_t j = 0;
              for (; j + W <= valid; j += W) V::store(row + j, V::add(V::load(row + j), V::load(m + j)));
              for (; j < valid; ++j) row[j] += m[j];
            } else {
              for (int64_t j = 0; j < valid; ++j) row[j] += m[j * p.maskCol];
            }
          }
          t.correction[i] = softmaxStep(t, operands, i, valid);
        }
        Products::values(t, operands, rows, j0, valid);
      }

      float* out = p.out + p.outOffset[b] + t0 * p.outRow;
      for (int64_t i = 0; i < rows; ++i) {
        const float inverse = 1.0f / t.rowSum[i];
        const float* src = t.output + i * t.dvPadded;
        float* dst = out + i * p.outRow;
        if (p.outCol == 1) {
          int64_t c = 0;
          const F f = V::set(inverse);
          for (; c + W <= dv; c += W) V::store(dst + c, V::mul(V::load(src + c), f));
          if (c < dv) V::storePartial(dst + c, V::mul(V::load(src + c), f), dv - c);
        } else {
          for (int64_t c = 0; c < dv; ++c) dst[c * p.outCol] = src[c] * inverse;
        }
      }
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
