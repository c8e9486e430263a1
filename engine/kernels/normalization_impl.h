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

  // Layer norm of `rows` rows of `channels` values, each row whole in registers' reach: sums in
  // float32 around the row's first value (the shift keeps a large mean from costing digits),
  // then y = (x - mean) / sqrt(variance + epsilon) * scale[c] + shift[c], SiLU when asked.
  template <class Out>
  static void rows(const float* x, Out* y, int64_t rows, int64_t channels, const float* scale, const float* shift,
                   float epsilon, bool silu) {
    for (int64_t r = 0; r < rows; ++r) {
      const float* in = x + r * channels;
      const F pilot = V::set(in[0]);
      F s1 = V::zero(), s2 = V::zero();
      int64_t c = 0;
      for (; c + W <= channels; c += W) {
        const F d = V::sub(V::load(in + c), pilot);
        s1 = V::add(s1, d);
        s2 = V::fmadd(d, d, s2);
      }
      if (c < channels) {
        const int64_t n = channels - c;
        const F d = V::mul(V::sub(V::loadPartial(in + c, n), pilot), V::loadPartial(Math<V>::ones, n));
        s1 = V::add(s1, d);
        s2 = V::fmadd(d, d, s2);
      }
      const double count = static_cast<double>(channels);
      const double meanOffset = static_cast<double>(V::reduceAdd(s1)) / count;
      const double variance = static_cast<double>(V::reduceAdd(s2)) / count - meanOffset * meanOffset;
      const float mean = static_cast<float>(in[0] + meanOffset);
      const float inverse = static_cast<float>(1.0 / __builtin_sqrt((variance > 0 ? variance : 0) + epsilon));
      const F m = V::set(mean), k = V::set(inverse);
      Out* out = y + r * channels;
      for (c = 0; c < channels; c += W) {
        const int64_t n = channels - c < W ? channels - c : W;
        const F v = n == W ? V::load(in + c) : V::loadPartial(in + c, n);
        const F a = V::mul(k, n == W ? V::load(scale + c) : V::loadPartial(scale + c, n));
        F result = V::fmadd(V::sub(v, m), a, n == W ? V::load(shift + c) : V::loadPartial(shift + c, n));
        if (silu) result = Math<V>::silu(result);
        if constexpr (sizeof(Out) == 2) {
          V::storeBFloat16(out + c, result, n);
        } else if (n == W) {
          V::store(out + c, result);
        } else {
          V::storePartial(out + c, result, n);
        }
      }
    }
  }
};

}  // namespace
}  // namespace tavik::engine::kernels
