#pragma once
// The two passes of mean/variance normalisation over a lane type V; see normalization.h.
// Internal linkage throughout: see CMakeLists.txt.

#include <cstdint>

namespace tavik::engine::kernels {
namespace {

template <class V>
struct NormalizationLoops {
  using F = typename V::F;
  static constexpr int W = V::width;
  // Positions summed in float before the sums move to double.
  static constexpr int64_t block = 64;

  template <int NV>
  static void accumulateChunk(const float* x, int64_t positions, int64_t stride, int64_t count, const float* shift,
                              double* s1, double* s2) {
    F sh[NV];
    #pragma GCC unroll 16
    for (int n = 0; n < NV; ++n) sh[n] = V::loadPartial(shift + n * W, count - n * W);
    for (int64_t p0 = 0; p0 < positions; p0 += block) {
      const int64_t p1 = p0 + block < positions ? p0 + block : positions;
      F a1[NV], a2[NV];
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) a1[n] = a2[n] = V::zero();
      for (int64_t p = p0; p < p1; ++p) {
        const float* row = x + p * stride;
        #pragma GCC unroll 16
        for (int n = 0; n < NV; ++n) {
          const F d = V::sub(count >= (n + 1) * W ? V::load(row + n * W) : V::loadPartial(row + n * W, count - n * W), sh[n]);
          a1[n] = V::add(a1[n], d);
          a2[n] = V::fmadd(d, d, a2[n]);
        }
      }
      #pragma GCC unroll 16
      for (int n = 0; n < NV; ++n) {
        alignas(64) float l1[W], l2[W];
        V::store(l1, a1[n]);
        V::store(l2, a2[n]);
        for (int j = 0; j < W && n * W + j < count; ++j) {
          s1[n * W + j] += l1[j];
          s2[n * W + j] += l2[j];
        }
      }
    }
  }

  // s1[c] += sum over positions of (x - shift[c]), s2[c] += the same squared.
  static void accumulate(const float* x, int64_t positions, int64_t channels, const float* shift, double* s1,
                         double* s2) {
    constexpr int64_t chunk = 4 * W;
    int64_t c = 0;
    for (; c + chunk <= channels; c += chunk)
      accumulateChunk<4>(x + c, positions, channels, chunk, shift + c, s1 + c, s2 + c);
    const int64_t rest = channels - c;
    if (rest > 3 * W) accumulateChunk<4>(x + c, positions, channels, rest, shift + c, s1 + c, s2 + c);
    else if (rest > 2 * W) accumulateChunk<3>(x + c, positions, channels, rest, shift + c, s1 + c, s2 + c);
    else if (rest > W) accumulateChunk<2>(x + c, positions, channels, rest, shift + c, s1 + c, s2 + c);
    else if (rest > 0) accumulateChunk<1>(x + c, positions, channels, rest, shift + c, s1 + c, s2 + c);
  }

  // y = (x - m[c]) * a[c] + b[c], then SiLU when asked, stored as float32 or rounded to
  // bfloat16 (Out = uint16_t). Subtracting the mean first keeps the digits that
  // x * a + (b - m * a) would cancel away when the mean is large against the spread.
  template <class Out>
  static void apply(const float* x, Out* y, int64_t positions, int64_t channels, const float* m, const float* a,
                    const float* b, bool silu) {
    auto put = [](Out* at, F v, int64_t n) {
      if constexpr (sizeof(Out) == 2) {
        V::storeBFloat16(at, v, n);
      } else if (n >= W) {
        V::store(at, v);
      } else {
        V::storePartial(at, v, n);
      }
    };
    for (int64_t p = 0; p < positions; ++p) {
      const float* in = x + p * channels;
      Out* out = y + p * channels;
      int64_t c = 0;
      for (; c + W <= channels; c += W) {
        F v = V::fmadd(V::sub(V::load(in + c), V::load(m + c)), V::load(a + c), V::load(b + c));
        if (silu) v = Math<V>::silu(v);
        put(out + c, v, W);
      }
      if (c < channels) {
        const int64_t n = channels - c;
        F v = V::fmadd(V::sub(V::loadPartial(in + c, n), V::loadPartial(m + c, n)), V::loadPartial(a + c, n),
                       V::loadPartial(b + c, n));
        if (silu) v = Math<V>::silu(v);
        put(out + c, v, n);
      }
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
