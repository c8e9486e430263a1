#pragma once
// Attention's two matrix products on AVX-512 BF16 dot products (pairs of bfloat16 multiplied and
// summed into float32). Included only by the AVX-512 kernel file, after attention_impl.h.
//
// A dot product instruction sums adjacent pairs along the reduction axis, so K is packed as
// [d / 2, keys] words of two bfloat16 (channels 2c, 2c + 1 of one key), V as [keys / 2, dv] words
// (keys 2j, 2j + 1 of one channel), queries as [rows, d / 2] words and the probabilities as
// bfloat16 rows whose neighbours form the pairs. Odd sizes are zero-padded.

#include <cstring>

namespace tavik::engine::kernels {
namespace {

struct BFloat16Products {
  using V = Avx512;
  using F = __m512;
  static constexpr int W = 16;
  static constexpr int scoreRowBlock = 4;
  static constexpr int scoreVectors = 4;
  static constexpr int valueRowBlock = 8;
  static constexpr int valueVectors = 3;

  struct Operands {
    uint32_t* kt;
    uint32_t* vp;
    uint32_t* qs;
    uint16_t* probabilities;  // [queryTile, keyTile]
    int64_t headPairs;
  };

  static uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
  }
  // Round to nearest even (NaN stays NaN).
  static uint16_t toBFloat16(float x) {
    const uint32_t b = bits(x);
    if ((b & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((b >> 16) | 0x40);
    return static_cast<uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
  }
  static uint32_t pair(float low, float high) {
    return static_cast<uint32_t>(toBFloat16(low)) | (static_cast<uint32_t>(toBFloat16(high)) << 16);
  }

  // Packed K and V of one batch index (in words of two bfloat16), and the per-thread tile.
  static int64_t packedFloats(const AttentionPlan& p, const AttentionTile& t) {
    return (p.headSize + 1) / 2 * t.keysPadded + t.keysPadded / 2 * t.dvPadded;
  }
  static int64_t tileFloats(const AttentionPlan& p, const AttentionTile& t) {
    return t.queryTile * ((p.headSize + 1) / 2) + t.queryTile * t.keyTile / 2;
  }

  static void carvePacked(const AttentionPlan& p, const AttentionTile& t, float* base, Operands& o) {
    o.headPairs = (p.headSize + 1) / 2;
    o.kt = reinterpret_cast<uint32_t*>(base);
    o.vp = o.kt + o.headPairs * t.keysPadded;
  }
  static void carveTile(const AttentionPlan&, const AttentionTile& t, float* base, Operands& o) {
    o.qs = reinterpret_cast<uint32_t*>(base);
    o.probabilities = reinterpret_cast<uint16_t*>(o.qs + t.queryTile * o.headPairs);
  }

  // Keys [j0, j1) of batch index b (both even; zero beyond the last key).
  static void pack(const AttentionPlan& p, const AttentionTile& t, int64_t b, const Operands& o, int64_t j0,
                   int64_t j1) {
    const int64_t d = p.headSize, dv = p.valueSize, S = p.keys;
    const float* k = p.k + p.kOffset[b];
    for (int64_t c = 0; c < o.headPairs; ++c) {
      uint32_t* row = o.kt + c * t.keysPadded;
      const bool second = 2 * c + 1 < d;
      for (int64_t j = j0; j < j1; ++j) {
        const float* key = k + j * p.kRow;
        row[j] = j < S ? pair(key[2 * c * p.kCol], second ? key[(2 * c + 1) * p.kCol] : 0.0f) : 0;
      }
    }
    const float* v = p.v + p.vOffset[b];
    for (int64_t j = j0 / 2; j < j1 / 2; ++j) {
      uint32_t* row = o.vp + j * t.dvPadded;
      for (int64_t c = 0; c < t.dvPadded; ++c) {
        const bool inside = c < dv;
        const float first = inside && 2 * j < S ? v[2 * j * p.vRow + c * p.vCol] : 0.0f;
        const float second = inside && 2 * j + 1 < S ? v[(2 * j + 1) * p.vRow + c * p.vCol] : 0.0f;
        row[c] = pair(first, second);
      }
    }
  }

  static void loadQueries(const AttentionPlan& p, const float* q, int64_t rows, Operands& o) {
    const int64_t d = p.headSize;
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t c = 0; c < o.headPairs; ++c) {
        const float* query = q + i * p.qRow;
        o.qs[i * o.headPairs + c] =
            pair(query[2 * c * p.qCol] * p.scale, 2 * c + 1 < d ? query[(2 * c + 1) * p.qCol] * p.scale : 0.0f);
      }
  }

  static F dot(F acc, __m512i a, __m512i b) { return _mm512_dpbf16_ps(acc, (__m512bh)a, (__m512bh)b); }

  template <int R, int NV>
  static void scoreBlock(const uint32_t* qs, int64_t pairs, const uint32_t* kt, int64_t ktStride, float* scores,
                         int64_t scoreStride) {
    F acc[R][NV];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) acc[r][n] = _mm512_setzero_ps();
    for (int64_t c = 0; c < pairs; ++c) {
      __m512i kv[NV];
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) kv[n] = _mm512_loadu_si512(kt + c * ktStride + n * W);
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512i qv = _mm512_set1_epi32(static_cast<int>(qs[r * pairs + c]));
        #pragma GCC unroll 16
        for (int n = 0; n < NV; ++n) acc[r][n] = dot(acc[r][n], qv, kv[n]);
      }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) _mm512_storeu_ps(scores + r * scoreStride + n * W, acc[r][n]);
  }

  static void scores(const AttentionPlan&, const AttentionTile& t, const Operands& o, int64_t rows, int64_t j0,
                     int64_t columns) {
    const int64_t pairs = o.headPairs, Sk = t.keyTile;
    blockRows<scoreRowBlock>(rows, [&]<int R>(int64_t i) {
      blockColumns<scoreVectors, W>(columns, [&]<int NV>(int64_t j) {
        scoreBlock<R, NV>(o.qs + i * pairs, pairs, o.kt + j0 + j, t.keysPadded, t.scores + i * Sk + j, Sk);
      });
    });
  }

  // Probabilities go straight into bfloat16, whose 8 bits the cheaper exponential more than fills.
  static constexpr bool exactExponential = false;
  static void storeProbabilities(const AttentionTile& t, Operands& o, int64_t i, int64_t j, F e, int64_t n) {
    V::storeBFloat16(o.probabilities + i * t.keyTile + j, e, n);
  }
  // A zero after an odd count, so that the last pair is whole.
  static void finishRow(const AttentionTile& t, Operands& o, int64_t i, int64_t count) {
    if (count % 2) o.probabilities[i * t.keyTile + count] = 0;
  }

  template <int R, int NV>
  static void valueBlock(const uint32_t* p, int64_t pStride, int64_t pairs, const uint32_t* vp, int64_t vpStride,
                         const float* correction, float* o, int64_t oStride) {
    F acc[R][NV];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const F c = _mm512_set1_ps(correction[r]);
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) acc[r][n] = _mm512_mul_ps(_mm512_loadu_ps(o + r * oStride + n * W), c);
    }
    for (int64_t j = 0; j < pairs; ++j) {
      __m512i vv[NV];
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) vv[n] = _mm512_loadu_si512(vp + j * vpStride + n * W);
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512i pv = _mm512_set1_epi32(static_cast<int>(p[r * pStride + j]));
        #pragma GCC unroll 16
        for (int n = 0; n < NV; ++n) acc[r][n] = dot(acc[r][n], pv, vv[n]);
      }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) _mm512_storeu_ps(o + r * oStride + n * W, acc[r][n]);
  }

  static void values(const AttentionTile& t, const Operands& o, int64_t rows, int64_t j0, int64_t valid) {
    const int64_t pairStride = t.keyTile / 2, dvp = t.dvPadded, pairs = (valid + 1) / 2;
    const uint32_t* p = reinterpret_cast<const uint32_t*>(o.probabilities);
    const uint32_t* vp = o.vp + j0 / 2 * dvp;
    blockRows<valueRowBlock>(rows, [&]<int R>(int64_t i) {
      blockColumns<valueVectors, W>(dvp, [&]<int NV>(int64_t c) {
        valueBlock<R, NV>(p + i * pairStride, pairStride, pairs, vp + c, dvp, t.correction + i, t.output + i * dvp + c,
                          dvp);
      });
    });
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
