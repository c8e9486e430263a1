#pragma once
// Attention's two matrix products on AVX-512 BF16 dot products (pairs of bfloat16 multiplied and
// summed into float32). Included only by the AVX-512 kernel file, after attention_impl.h.
//
// A dot product instruction sums adjacent pairs along the reduction axis, so K is packed as
// [keys, d / 2] words of two bfloat16 (channels 2c, 2c + 1 of one key), V transposed as
// [dv, keys / 2] words (keys 2j, 2j + 1 of one channel), queries as [d / 2, lanes] words and the
// probabilities as [keys / 2, lanes] words. Odd sizes are zero-padded.

#include <cstring>

namespace tavik::engine::kernels {
namespace {

struct BFloat16Dot {
  using Word = uint32_t;
  using F = __m512;
  using Vector = __m512i;
  static constexpr int W = 16;
  static Vector load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static Vector broadcast(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static F madd(F acc, Vector a, Vector b) { return _mm512_dpbf16_ps(acc, (__m512bh)a, (__m512bh)b); }
};

struct BFloat16Products {
  using V = Avx512;
  using Dot = BFloat16Dot;
  using Word = uint32_t;
  using F = __m512;
  static constexpr int W = 16;
  static constexpr int laneVectors = 4;
  static constexpr int scoreRows = 6;
  static constexpr int valueRows = 5;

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

  static int64_t keyWord(int64_t j) { return j / 2; }
  static int64_t valueDepth(int64_t keys) { return (keys + 1) / 2; }

  // Words (row[2w], row[2w + 1]) of n contiguous floats (0 past them) to dst[w].
  static void pairsOfRow(const float* row, int64_t n, Word* dst) {
    for (int64_t i = 0; i < n; i += 32) {
      const int64_t rest = n - i;
      const __m512i words = (__m512i)_mm512_cvtne2ps_pbh(V::loadPartial(row + i + 16, rest - 16),
                                                         V::loadPartial(row + i, rest));
      _mm512_mask_storeu_epi32(dst + i / 2, V::tailMask((smallerOf(rest, 32) + 1) / 2), words);
    }
  }

  // Keys [j0, j1) of batch index b (j0 even).
  static void pack(const AttentionPlan& p, int64_t b, Word* kp, Word* vt, int64_t j0, int64_t j1) {
    const int64_t d = p.headSize, dv = p.valueSize, S = p.keys, hw = p.headWords;
    const float* k = p.k + p.kOffset[b];
    for (int64_t j = j0; j < j1; ++j) {
      const float* key = k + j * p.kRow;
      if (p.kCol == 1) {
        pairsOfRow(key, d, kp + j * hw);
        continue;
      }
      for (int64_t c = 0; c < hw; ++c)
        kp[j * hw + c] = pair(key[2 * c * p.kCol], 2 * c + 1 < d ? key[(2 * c + 1) * p.kCol] : 0.0f);
    }
    const float* v = p.v + p.vOffset[b];
    if (p.vCol == 1) {
      // Channels of keys 2w and 2w + 1 interleaved into words, sixteen key pairs transposed at a
      // time into the columns of vt.
      const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23,
                                                  7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
      const int64_t w1 = (j1 + 1) / 2;
      for (int64_t w0 = j0 / 2; w0 < w1; w0 += 16) {
        transposeRows<V>(
            dv,
            [&](int64_t i, int64_t c0) {
              const int64_t w = w0 + i;
              if (w >= w1) return _mm512_setzero_si512();
              const float* first = v + 2 * w * p.vRow + c0;
              const __m512 a = V::loadPartial(first, dv - c0);
              const __m512 next = 2 * w + 1 < S ? V::loadPartial(first + p.vRow, dv - c0) : _mm512_setzero_ps();
              return _mm512_permutexvar_epi16(interleave, (__m512i)_mm512_cvtne2ps_pbh(next, a));
            },
            reinterpret_cast<float*>(vt + w0), p.keyWords, w1 - w0);
      }
      return;
    }
    for (int64_t c = 0; c < dv; ++c) {
      Word* row = vt + c * p.keyWords;
      for (int64_t j = j0 / 2; j < (j1 + 1) / 2; ++j) {
        row[j] = pair(v[2 * j * p.vRow + c * p.vCol], 2 * j + 1 < S ? v[(2 * j + 1) * p.vRow + c * p.vCol] : 0.0f);
      }
    }
  }

  // Masked loads only where a row ends (they are slower on some processors).
  static __m512 loadRow(const float* p, int64_t n) { return n >= 16 ? _mm512_loadu_ps(p) : V::loadPartial(p, n); }

  static void loadQueries(const AttentionPlan& p, const float* q, int64_t rows, Word* qt) {
    const int64_t d = p.headSize, lanes = p.queryLanes;
    if (p.qCol == 1) {
      const F scale = _mm512_set1_ps(p.scale);
      for (int64_t t0 = 0; t0 < lanes; t0 += 16) {
        transposeRows<V>(
            p.headWords,
            [&](int64_t i, int64_t c0) {
              if (t0 + i >= rows) return _mm512_setzero_si512();
              const float* row = q + (t0 + i) * p.qRow + 2 * c0;
              const int64_t rest = d - 2 * c0;
              return (__m512i)_mm512_cvtne2ps_pbh(_mm512_mul_ps(loadRow(row + 16, rest - 16), scale),
                                                  _mm512_mul_ps(loadRow(row, rest), scale));
            },
            reinterpret_cast<float*>(qt + t0), lanes, 16);
      }
      return;
    }
    for (int64_t c = 0; c < p.headWords; ++c) {
      Word* row = qt + c * lanes;
      for (int64_t t = 0; t < rows; ++t) {
        const float* query = q + t * p.qRow;
        row[t] = pair(query[2 * c * p.qCol] * p.scale, 2 * c + 1 < d ? query[(2 * c + 1) * p.qCol] * p.scale : 0.0f);
      }
      for (int64_t t = rows; t < lanes; ++t) row[t] = 0;
    }
  }

  // e^(s - shift) to about 1e-4 relative, as 2^x = 2^(x - floor x) 2^floor x with a cubic for the
  // first factor: the probabilities are rounded to bfloat16 (2^-9) next. vreduceps gives
  // x - floor x and vscalefps multiplies by 2^floor x, both exactly, and take -inf to 0 and keep NaN.
  static F exponential(F s, F shift) {
    const F log2e = _mm512_set1_ps(1.44269504088896341f);
    const F x = _mm512_fmsub_ps(s, log2e, _mm512_mul_ps(shift, log2e));
    const F f = _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    F y = _mm512_set1_ps(7.79072195e-2f);
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(2.26233527e-1f));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(6.95776761e-1f));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(9.99927878e-1f));
    return _mm512_scalef_ps(y, x);
  }

  static Word* probabilities(float*, float* free) { return reinterpret_cast<Word*>(free); }
  // Keys j and j + 1 (even j; 0 without a second) at lanes [lane, lane + 16), as pairs.
  static void storeProbabilities(const AttentionPlan& p, Word* pt, int64_t j, int64_t lane, F first, F next, bool) {
    // cvtne2ps puts `first` in words 0-15 and `next` in 16-31; the permutation interleaves them.
    const __m512i halves = (__m512i)_mm512_cvtne2ps_pbh(next, first);
    const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7,
                                                22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    _mm512_storeu_si512(pt + j / 2 * p.queryLanes + lane, _mm512_permutexvar_epi16(interleave, halves));
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
