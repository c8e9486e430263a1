#pragma once
// Eight float32 lanes on AVX2 + FMA. Included only by the AVX2 kernel file.

#include <immintrin.h>

#include <cstdint>

namespace tavik::engine::kernels {
namespace {

struct Avx2 {
  static constexpr int width = 8;
  using F = __m256;
  using I = __m256i;
  using Mask = __m256;

  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  // A lane is set when n is greater than its index. For n = 3, lanes 0 to 2 are all ones and the
  // rest are zero. Any n <= 0 gives no lanes, and any n >= 8 gives all of them.
  static I tailMask(int64_t n) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
  }
  // Lanes at and beyond `n` read as zero and are never written.
  static F loadPartial(const float* p, int64_t n) { return _mm256_maskload_ps(p, tailMask(n)); }
  static void storePartial(float* p, F v, int64_t n) { _mm256_maskstore_ps(p, tailMask(n), v); }
  static F set(float x) { return _mm256_set1_ps(x); }
  static F zero() { return _mm256_setzero_ps(); }

  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  // a * b - c with one rounding.
  static F fmsub(F a, F b, F c) { return _mm256_fmsub_ps(a, b, c); }
  static F fnmadd(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
  // max/min return the second operand when either is NaN; callers put the value to keep second.
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  // Clears the sign bit: -0.0f has only that bit set, so andnot keeps every other bit of a.
  static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static F signBit(F a) { return _mm256_and_ps(_mm256_set1_ps(-0.0f), a); }
  static F orBits(F a, F b) { return _mm256_or_ps(a, b); }
  static F xorBits(F a, F b) { return _mm256_xor_ps(a, b); }
  // Ties go to even, and NO_EXC raises no floating-point exception flag for an inexact result.
  static F roundNearest(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static F sqrt(F a) { return _mm256_sqrt_ps(a); }

  // The _OQ compares are false in any lane that holds a NaN, and they raise no exception for it.
  static Mask lessThan(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static Mask greaterThan(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static Mask isNan(F a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  // Lane-wise `mask ? a : b`.
  static F select(Mask mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
  // movemask gathers the top bit of each lane, which a compare sets in every lane it marks.
  static bool any(Mask mask) { return _mm256_movemask_ps(mask) != 0; }

  static I toInt(F a) { return _mm256_cvtps_epi32(a); }
  static F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static I addInt(I a, I b) { return _mm256_add_epi32(a, b); }
  static I subInt(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I setInt(int x) { return _mm256_set1_epi32(x); }
  static I andInt(I a, I b) { return _mm256_and_si256(a, b); }
  static I shiftRightArith(I a, int n) { return _mm256_srai_epi32(a, n); }
  static I shiftLeft(I a, int n) { return _mm256_slli_epi32(a, n); }
  static F bitsToFloat(I a) { return _mm256_castsi256_ps(a); }
  static I floatToBits(F a) { return _mm256_castps_si256(a); }
  static Mask intEqual(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }

  // Folds the high 128-bit half onto the low half, then lanes 2 and 3 onto lanes 0 and 1, then
  // lane 1 onto lane 0. For lanes 1 to 8 this gives 6,8,10,12, then 16,20, then 36.
  static float reduceAdd(F v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static float reduceMax(F v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }

  // Round to nearest even into bfloat16 (NaN stays a quiet NaN).
  static void storeBFloat16(uint16_t* p, F v, int64_t n) {
    const __m256i bits = _mm256_castps_si256(v);
    // lsb is bit 16, the lowest bit kept. Adding 0x7fff plus lsb carries into the kept bits when
    // the dropped half is above 0x8000. At exactly 0x8000 it carries only when the kept value is
    // odd, so the result rounds to even.
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    __m256i rounded = _mm256_add_epi32(bits, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7fff)));
    // The rounding addition could carry a NaN's mantissa into the exponent and sign bits. NaN
    // lanes instead keep their own bits with bit 22, the quiet bit, set.
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    rounded = _mm256_blendv_epi8(rounded, _mm256_or_si256(bits, _mm256_set1_epi32(0x400000)), nan);
    rounded = _mm256_srli_epi32(rounded, 16);
    // After the shift every lane is below 0x10000, so the unsigned saturation changes nothing.
    // Packing the low half and then the high half keeps lanes 0 to 7 in order.
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(rounded),
                                            _mm256_extracti128_si256(rounded, 1));
    if (n >= width) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
    } else {
      alignas(16) uint16_t lanes[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), packed);
      for (int64_t i = 0; i < n; ++i) p[i] = lanes[i];
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
