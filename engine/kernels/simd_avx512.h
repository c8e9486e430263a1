/*
 * Provides the same set of static functions as the eight-lane AVX2 struct, on 512-bit registers.
 * It serves the loops that makeSimdKernels<Avx512> builds and the bfloat16 attention loops that
 * the AVX-512 kernel file adds. Mask is a 16-bit mask register with one bit per lane instead of a
 * vector, so select, any and the partial loads and stores use it directly. The anonymous namespace
 * gives each including file its own copy.
 */
#pragma once
// Sixteen float32 lanes on AVX-512 (F, BW, DQ, VL, BF16). Included only by the AVX-512 kernel file.

#include <immintrin.h>

#include <cstdint>

namespace tavik::engine::kernels {
namespace {

struct Avx512 {
  static constexpr int width = 16;
  using F = __m512;
  using I = __m512i;
  using Mask = __mmask16;

  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  // The first n lanes (none for n <= 0).
  static __mmask16 tailMask(int64_t n) {
    // For n = 5 this gives (1 << 5) - 1 = 0b11111. The two bounds keep the shift count between 1
    // and 15.
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : static_cast<__mmask16>((1u << n) - 1);
  }
  // Masked-off lanes are zeroed and not read, so a tail at the end of an array does not fault.
  static F loadPartial(const float* p, int64_t n) { return _mm512_maskz_loadu_ps(tailMask(n), p); }
  static void storePartial(float* p, F v, int64_t n) { _mm512_mask_storeu_ps(p, tailMask(n), v); }
  static F set(float x) { return _mm512_set1_ps(x); }
  static F zero() { return _mm512_setzero_ps(); }

  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  // a * b - c with one rounding.
  static F fmsub(F a, F b, F c) { return _mm512_fmsub_ps(a, b, c); }
  static F fnmadd(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }
  // As on AVX2, these return the second operand when either lane is NaN.
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F abs(F a) { return _mm512_abs_ps(a); }
  static F signBit(F a) { return _mm512_and_ps(_mm512_set1_ps(-0.0f), a); }
  static F orBits(F a, F b) { return _mm512_or_ps(a, b); }
  static F xorBits(F a, F b) { return _mm512_xor_ps(a, b); }
  static F roundNearest(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static F sqrt(F a) { return _mm512_sqrt_ps(a); }

  static Mask lessThan(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static Mask greaterThan(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static Mask isNan(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  // mask_blend takes b where a bit is clear and a where it is set.
  static F select(Mask mask, F a, F b) { return _mm512_mask_blend_ps(mask, b, a); }
  static bool any(Mask mask) { return mask != 0; }

  static I toInt(F a) { return _mm512_cvtps_epi32(a); }
  static F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
  static I addInt(I a, I b) { return _mm512_add_epi32(a, b); }
  static I subInt(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I setInt(int x) { return _mm512_set1_epi32(x); }
  static I andInt(I a, I b) { return _mm512_and_si512(a, b); }
  static I shiftRightArith(I a, int n) { return _mm512_srai_epi32(a, n); }
  static I shiftLeft(I a, int n) { return _mm512_slli_epi32(a, n); }
  static F bitsToFloat(I a) { return _mm512_castsi512_ps(a); }
  static I floatToBits(F a) { return _mm512_castps_si512(a); }
  static Mask intEqual(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }

  // Sixteen rows of sixteen 32-bit lanes transposed in registers.
  [[gnu::always_inline]] static inline void transpose16(I r[16]) {
    I t[16];
    // First, the 32-bit elements of each pair of rows are interleaved within each 128-bit lane.
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // Next, 64-bit pairs are interleaved, so that each 128-bit lane holds a transposed 4x4 block.
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
      r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
      r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
      r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // shuffle_i32x4 with 0x88 takes 128-bit lanes 0 and 2 of each source, and with 0xdd lanes 1
    // and 3. This step pairs rows four apart.
    for (int h = 0; h < 16; h += 8)
      for (int i = 0; i < 4; ++i) {
        t[h + i] = _mm512_shuffle_i32x4(r[h + i], r[h + i + 4], 0x88);
        t[h + i + 4] = _mm512_shuffle_i32x4(r[h + i], r[h + i + 4], 0xdd);
      }
    // The same shuffle across rows eight apart finishes the transpose, so r[i] ends up as column i
    // of the input.
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
      r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    }
  }

  // These expand to a sequence of shuffles and operations, like the hand-written fold in the AVX2
  // struct.
  static float reduceAdd(F v) { return _mm512_reduce_add_ps(v); }
  static float reduceMax(F v) { return _mm512_reduce_max_ps(v); }

  // Round to nearest even into bfloat16 with the native instruction.
  static void storeBFloat16(uint16_t* p, F v, int64_t n) {
    // The instruction rounds to nearest even and keeps NaN a NaN, so none of the AVX2 bit
    // arithmetic is needed. The sixteen results fill 256 bits.
    const __m256i packed = (__m256i)_mm512_cvtneps_pbh(v);
    if (n >= width) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), packed);
    } else {
      // n is below width on this branch, so the shift stays in range. The 16-bit masked store
      // writes only the first n values.
      _mm256_mask_storeu_epi16(p, static_cast<__mmask16>((1u << n) - 1), packed);
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
