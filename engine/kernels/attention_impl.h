#pragma once
// The tiled attention loops over a lane type V; see attention.h for what they compute.
// Internal linkage throughout: see CMakeLists.txt.

#include <cmath>
#include <cstdint>

#include "engine/kernels/attention_plan.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

template <class V>
struct AttentionLoops {
  using F = typename V::F;
  static constexpr int W = V::width;
  // Query rows per block of the score and of the value product; with AVX-512's 32 registers the
  // value product holds 8 rows x 3 vectors of accumulators.
  static constexpr int rowBlock = 4;
  static constexpr int valueRowBlock = W == 16 ? 8 : 4;
  static constexpr int valueVectors = W == 16 ? 3 : 2;

  static int64_t roundUp(int64_t x, int64_t m) { return (x + m - 1) / m * m; }
  // Not std::min: no out-of-line template may be shared with the other instruction-set file.
  static int64_t smaller(int64_t a, int64_t b) { return a < b ? a : b; }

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

  // Vectors of keys per block: as many accumulators as the register file holds beside the
  // operands (32 registers with AVX-512, 16 with AVX2).
  static constexpr int scoreVectors = W == 16 ? 4 : 2;

  template <int R>
  static void scoreRows(const float* qs, int64_t d, const float* kt, int64_t ktStride, int64_t columns,
                        float* scores, int64_t scoreStride) {
    int64_t j = 0;
    for (; j + scoreVectors * W <= columns; j += scoreVectors * W)
      scoreBlock<R, scoreVectors>(qs, d, kt + j, ktStride, scores + j, scoreStride);
    for (; j < columns; j += W) scoreBlock<R, 1>(qs, d, kt + j, ktStride, scores + j, scoreStride);
  }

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

  template <int R>
  static void valueRows(const float* p, int64_t pStride, int64_t count, const float* vp, int64_t vpStride,
                        int64_t width, const float* correction, float* o, int64_t oStride) {
    int64_t c = 0;
    for (; c + valueVectors * W <= width; c += valueVectors * W)
      valueBlock<R, valueVectors>(p, pStride, count, vp + c, vpStride, correction, o + c, oStride);
    for (; c < width; c += W) valueBlock<R, 1>(p, pStride, count, vp + c, vpStride, correction, o + c, oStride);
  }

  // Online softmax step for one row: folds scores[0, count) into the running max and sum,
  // leaves e^(score - max) in place and returns the factor the earlier partial output needs.
  static float softmaxStep(float* scores, int64_t count, float& runningMax, float& runningSum) {
    F mv = V::set(-INFINITY);
    int64_t j = 0;
    for (; j + W <= count; j += W) mv = V::max(mv, V::load(scores + j));
    float tileMax = V::reduceMax(mv);
    for (; j < count; ++j) tileMax = scores[j] > tileMax ? scores[j] : tileMax;
    const float newMax = runningMax > tileMax ? runningMax : tileMax;
    // A row masked out so far has max -inf; measure from 0 so that exp gives 0, not NaN.
    const float shift = newMax == -INFINITY ? 0.0f : newMax;
    const float correction = expf(runningMax - shift);
    const F s = V::set(shift);
    F sum = V::zero();
    for (j = 0; j + W <= count; j += W) {
      const F e = Math<V>::exp(V::sub(V::load(scores + j), s));
      V::store(scores + j, e);
      sum = V::add(sum, e);
    }
    if (j < count) {
      V::storePartial(scores + j, Math<V>::exp(V::sub(V::loadPartial(scores + j, count - j), s)), count - j);
      sum = V::add(sum, V::loadPartial(scores + j, count - j));
    }
    runningSum = runningSum * correction + V::reduceAdd(sum);
    runningMax = newMax;
    return correction;
  }

  static void run(const AttentionPlan& p, int64_t begin, int64_t end) {
    const int64_t d = p.headSize, dv = p.valueSize, S = p.keys;
    const int64_t keysPadded = roundUp(S, W);
    const int64_t dvPadded = roundUp(dv, W);
    const int64_t Tq = p.queryTile, Sk = p.keyTile;
    float* kt = reinterpret_cast<float*>(scratch(ScratchSlot::Tile, attentionScratchFloats(p, W) * sizeof(float)));
    float* vp = kt + d * keysPadded;
    float* qs = vp + keysPadded * dvPadded;
    float* scores = qs + Tq * d;
    float* o = scores + Tq * Sk;
    float* rowMax = o + Tq * dvPadded;
    float* rowSum = rowMax + Tq;
    float* correction = rowSum + Tq;

    int64_t packed = -1;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / p.queryTiles;
      const int64_t t0 = (item % p.queryTiles) * Tq;
      const int64_t rows = smaller(Tq, p.queries - t0);
      if (b != packed) {
        // K transposed to [d, keys] and V to [keys, dv], both zero-padded to whole vectors.
        const float* k = p.k + p.kOffset[b];
        for (int64_t c = 0; c < d; ++c) {
          float* row = kt + c * keysPadded;
          for (int64_t j = 0; j < S; ++j) row[j] = k[j * p.kRow + c * p.kCol];
          for (int64_t j = S; j < keysPadded; ++j) row[j] = 0.0f;
        }
        const float* v = p.v + p.vOffset[b];
        for (int64_t j = 0; j < keysPadded; ++j) {
          float* row = vp + j * dvPadded;
          for (int64_t c = 0; c < dvPadded; ++c) row[c] = (j < S && c < dv) ? v[j * p.vRow + c * p.vCol] : 0.0f;
        }
        packed = b;
      }
      const float* q = p.q + p.qOffset[b] + t0 * p.qRow;
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t c = 0; c < d; ++c) qs[i * d + c] = q[i * p.qRow + c * p.qCol] * p.scale;
      for (int64_t i = 0; i < rows; ++i) {
        rowMax[i] = -INFINITY;
        rowSum[i] = 0.0f;
        for (int64_t c = 0; c < dvPadded; ++c) o[i * dvPadded + c] = 0.0f;
      }

      for (int64_t j0 = 0; j0 < S; j0 += Sk) {
        const int64_t columns = smaller(Sk, keysPadded - j0);
        const int64_t valid = smaller(Sk, S - j0);
        int64_t i = 0;
        for (; i + rowBlock <= rows; i += rowBlock)
          scoreRows<rowBlock>(qs + i * d, d, kt + j0, keysPadded, columns, scores + i * Sk, Sk);
        for (; i < rows; ++i) scoreRows<1>(qs + i * d, d, kt + j0, keysPadded, columns, scores + i * Sk, Sk);

        for (i = 0; i < rows; ++i) {
          float* row = scores + i * Sk;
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
          correction[i] = softmaxStep(row, valid, rowMax[i], rowSum[i]);
        }

        for (i = 0; i + valueRowBlock <= rows; i += valueRowBlock)
          valueRows<valueRowBlock>(scores + i * Sk, Sk, valid, vp + j0 * dvPadded, dvPadded, dvPadded, correction + i,
                              o + i * dvPadded, dvPadded);
        for (; i < rows; ++i)
          valueRows<1>(scores + i * Sk, Sk, valid, vp + j0 * dvPadded, dvPadded, dvPadded, correction + i,
                       o + i * dvPadded, dvPadded);
      }

      float* out = p.out + p.outOffset[b] + t0 * p.outRow;
      for (int64_t i = 0; i < rows; ++i) {
        const float inverse = 1.0f / rowSum[i];
        const float* src = o + i * dvPadded;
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
