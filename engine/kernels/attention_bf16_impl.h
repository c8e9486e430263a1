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
  static float fromBFloat16(uint16_t x) {
    const uint32_t b = static_cast<uint32_t>(x) << 16;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  // Element i of a float32 or bfloat16 operand.
  static float element(const void* data, bool bfloat16, int64_t i) {
    return bfloat16 ? fromBFloat16(static_cast<const uint16_t*>(data)[i]) : static_cast<const float*>(data)[i];
  }
  // Sixteen bfloat16 (as the low halves of a vector's 32 words) widened to float32.
  static __m512 widen(__m256i x) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(x), 16)); }
  static __m256i loadHalves(const uint16_t* p, int64_t n) {
    return n >= 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)) : _mm256_maskz_loadu_epi16(V::tailMask(n), p);
  }

  // Both products take bfloat16 operands as they are, and the output may be written in bfloat16.
  static constexpr bool takesBFloat16 = true;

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
    const int64_t d = p.headSize, dv = p.valueSize, S = p.keys, hw = p.headWords, tw = p.keyTileWords;
    if (p.kBFloat16 && p.kCol == 1) {
      // Already pairs of neighbouring channels in memory: a copy, the odd head size's last word
      // padded with zero.
      const uint16_t* k = static_cast<const uint16_t*>(p.k) + p.kOffset[b];
      for (int64_t j = j0; j < j1; ++j) {
        std::memcpy(kp + j * hw, k + j * p.kRow, static_cast<size_t>(d) * 2);
        if (d % 2) kp[j * hw + hw - 1] &= 0xffffu;
      }
    } else if (p.kCol == 1) {
      const float* k = static_cast<const float*>(p.k) + p.kOffset[b];
      for (int64_t j = j0; j < j1; ++j) pairsOfRow(k + j * p.kRow, d, kp + j * hw);
    } else {
      for (int64_t j = j0; j < j1; ++j) {
        const int64_t key = p.kOffset[b] + j * p.kRow;
        auto at = [&](int64_t c) { return c < d ? element(p.k, p.kBFloat16, key + c * p.kCol) : 0.0f; };
        for (int64_t c = 0; c < hw; ++c) kp[j * hw + c] = pair(at(2 * c), at(2 * c + 1));
      }
    }
    if (p.vBFloat16 && p.vCol == 1) {
      const uint16_t* v = static_cast<const uint16_t*>(p.v) + p.vOffset[b];
      packValues(p, j0, j1, vt, [&](int64_t key, int64_t c0) {
        const uint16_t* first = v + key * p.vRow + c0;
        const __m256i next = key + 1 < S ? loadHalves(first + p.vRow, dv - c0) : _mm256_setzero_si256();
        return _mm512_inserti64x4(_mm512_castsi256_si512(loadHalves(first, dv - c0)), next, 1);
      });
      return;
    }
    const float* v = static_cast<const float*>(p.v) + p.vOffset[b];
    if (!p.vBFloat16 && p.vCol == 1) {
      packValues(p, j0, j1, vt, [&](int64_t key, int64_t c0) {
        const float* first = v + key * p.vRow + c0;
        const __m512 a = V::loadPartial(first, dv - c0);
        const __m512 next = key + 1 < S ? V::loadPartial(first + p.vRow, dv - c0) : _mm512_setzero_ps();
        return (__m512i)_mm512_cvtne2ps_pbh(next, a);
      });
      return;
    }
    for (int64_t c = 0; c < dv; ++c) {
      for (int64_t j = j0 / 2; j < (j1 + 1) / 2; ++j) {
        const int64_t key = p.vOffset[b] + 2 * j * p.vRow + c * p.vCol;
        vt[j / tw * p.valueBlockWords + c * tw + j % tw] =
            pair(element(p.v, p.vBFloat16, key), 2 * j + 1 < S ? element(p.v, p.vBFloat16, key + p.vRow) : 0.0f);
      }
    }
  }

  // V's keys [j0, j1) (j0 even) into vt, channels of keys 2w and 2w + 1 interleaved into words,
  // sixteen key pairs transposed at a time into the columns of vt. keyPair(key, c0) gives 16
  // bfloat16 of channels [c0, c0 + 16) of `key` in the low half of a vector and of key + 1 in the
  // high half, 0 past the channels.
  template <class KeyPair>
  static void packValues(const AttentionPlan& p, int64_t j0, int64_t j1, Word* vt, KeyPair&& keyPair) {
    const int64_t dv = p.valueSize, tw = p.keyTileWords;
    const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23,
                                                7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const int64_t w1 = (j1 + 1) / 2;
    for (int64_t w0 = j0 / 2; w0 < w1;) {
      // At most 16 words, within one key tile's block.
      const int64_t n = smallerOf(smallerOf(16, w1 - w0), tw - w0 % tw);
      transposeRows<V>(
          dv,
          [&](int64_t i, int64_t c0) {
            if (i >= n) return _mm512_setzero_si512();
            return _mm512_permutexvar_epi16(interleave, keyPair(2 * (w0 + i), c0));
          },
          reinterpret_cast<float*>(vt + w0 / tw * p.valueBlockWords + w0 % tw), tw, n);
      w0 += n;
    }
  }

  // Masked loads only where a row ends (they are slower on some processors).
  static __m512 loadRow(const float* p, int64_t n) { return n >= 16 ? _mm512_loadu_ps(p) : V::loadPartial(p, n); }

  // qt [headWords, queryLanes] of `rows` queries from element `at` of q, scaled, zero in the lanes
  // past them. A bfloat16 query is widened, scaled and rounded again.
  static void loadQueries(const AttentionPlan& p, int64_t at, int64_t rows, Word* qt) {
    const int64_t d = p.headSize, lanes = p.queryLanes;
    if (p.qCol == 1) {
      const F scale = _mm512_set1_ps(p.scale);
      for (int64_t t0 = 0; t0 < lanes; t0 += 16) {
        transposeRows<V>(
            p.headWords,
            [&](int64_t i, int64_t c0) {
              if (t0 + i >= rows) return _mm512_setzero_si512();
              const int64_t start = at + (t0 + i) * p.qRow + 2 * c0, rest = d - 2 * c0;
              F low, high;
              if (p.qBFloat16) {
                const uint16_t* row = static_cast<const uint16_t*>(p.q) + start;
                low = widen(loadHalves(row, rest));
                high = widen(loadHalves(row + 16, rest - 16));
              } else {
                const float* row = static_cast<const float*>(p.q) + start;
                low = loadRow(row, rest);
                high = loadRow(row + 16, rest - 16);
              }
              return (__m512i)_mm512_cvtne2ps_pbh(_mm512_mul_ps(high, scale), _mm512_mul_ps(low, scale));
            },
            reinterpret_cast<float*>(qt + t0), lanes, 16);
      }
      return;
    }
    for (int64_t c = 0; c < p.headWords; ++c) {
      Word* row = qt + c * lanes;
      for (int64_t t = 0; t < rows; ++t) {
        const int64_t query = at + t * p.qRow;
        auto scaled = [&](int64_t x) { return x < d ? element(p.q, p.qBFloat16, query + x * p.qCol) * p.scale : 0.0f; };
        row[t] = pair(scaled(2 * c), scaled(2 * c + 1));
      }
      for (int64_t t = rows; t < lanes; ++t) row[t] = 0;
    }
  }

  // n floats rounded to bfloat16 at out with stride `stride`.
  static void roundRow(const float* row, int64_t n, uint16_t* out, int64_t stride) {
    if (stride != 1) {
      for (int64_t i = 0; i < n; ++i) out[i * stride] = toBFloat16(row[i]);
      return;
    }
    for (int64_t i = 0; i < n; i += 16) V::storeBFloat16(out + i, loadRow(row + i, n - i), n - i);
  }

  // 2^x to about 1e-4 relative, as 2^(x - floor x) 2^floor x with a cubic for the first factor:
  // the probabilities are cut to bfloat16 (2^-8) next. vreduceps gives x - floor x and
  // vscalefps multiplies by 2^floor x, both exactly, and take -inf to 0 and keep NaN. (A table
  // of 2^(k / 32) costs fewer multiply-adds but more instructions: measured slower. A quadratic,
  // 2e-3 relative, misses the accuracy the tests ask of rows over few keys.)
  static F exp2(F x) {
    const F f = _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    F y = _mm512_set1_ps(7.79072195e-2f);
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(2.26233527e-1f));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(6.95776761e-1f));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(9.99927878e-1f));
    return _mm512_scalef_ps(y, x);
  }
  static Word* probabilities(float*, float* free) { return reinterpret_cast<Word*>(free); }
  // Keys j and j + 1 (even j; 0 without a second) at lanes [lane, lane + 16), as pairs of bfloat16
  // cut from their float32 (one permute picks the high halves; rounding would add a conversion). The
  // pairs are added to `sum` by a dot product with (1, 1), as the value product will weigh them,
  // so that the output is divided by the weights it was summed with: a uniform bias cancels, as
  // does a dominant probability's error.
  static void storeProbabilities(const AttentionPlan& p, Word* pt, int64_t j, int64_t lane, F first, F next, bool,
                                 F& sum) {
    const __m512i highHalves = _mm512_set_epi16(63, 31, 61, 29, 59, 27, 57, 25, 55, 23, 53, 21, 51, 19, 49, 17, 47, 15,
                                                45, 13, 43, 11, 41, 9, 39, 7, 37, 5, 35, 3, 33, 1);
    const __m512i words =
        _mm512_permutex2var_epi16(_mm512_castps_si512(first), highHalves, _mm512_castps_si512(next));
    _mm512_storeu_si512(pt + j / 2 * p.queryLanes + lane, words);
    sum = _mm512_dpbf16_ps(sum, (__m512bh)words, (__m512bh)_mm512_set1_epi32(0x3f803f80));
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
