#pragma once
// Vector loops written once over a lane type V (Avx2 or Avx512) and instantiated in the file of
// that instruction set. Internal linkage throughout: see CMakeLists.txt.

#include <cmath>
#include <cstdint>

namespace tavik::engine::kernels {
namespace {

template <class V>
struct Math {
  using F = typename V::F;
  using I = typename V::I;

  // 2^n for integer n in [-150, 128], split in two factors so that results reach the
  // subnormal range and overflow to infinity where they should.
  static F scaleByPowerOfTwo(F y, I n) {
    const I half = V::shiftRightArith(n, 1);
    const I rest = V::subInt(n, half);
    const F a = V::bitsToFloat(V::shiftLeft(V::addInt(half, V::setInt(127)), 23));
    const F b = V::bitsToFloat(V::shiftLeft(V::addInt(rest, V::setInt(127)), 23));
    return V::mul(V::mul(y, a), b);
  }

  static F exp(F x) {
    // min/max keep NaN: the value sits in the second operand.
    x = V::max(V::set(-104.0f), V::min(V::set(88.8f), x));
    const F n = V::roundNearest(V::mul(x, V::set(1.44269504088896341f)));
    F r = V::fnmadd(n, V::set(0.693359375f), x);
    r = V::fnmadd(n, V::set(-2.12194440e-4f), r);
    F p = V::set(1.9875691500e-4f);
    p = V::fmadd(p, r, V::set(1.3981999507e-3f));
    p = V::fmadd(p, r, V::set(8.3334519073e-3f));
    p = V::fmadd(p, r, V::set(4.1665795894e-2f));
    p = V::fmadd(p, r, V::set(1.6666665459e-1f));
    p = V::fmadd(p, r, V::set(5.0000001201e-1f));
    const F y = V::add(V::fmadd(p, V::mul(r, r), r), V::set(1.0f));
    return scaleByPowerOfTwo(y, V::toInt(n));
  }

  // e^x for x <= 0 to about 4e-5 relative, flushing below 2^-126 to 0: enough where the result is
  // rounded to bfloat16 (softmax probabilities feeding a bfloat16 product).
  static F expOfNonPositive(F x) {
    // From -127 the scale's exponent field is 0, so e^-inf and the far tail give exactly 0.
    const F t = V::max(V::set(-127.0f), V::mul(x, V::set(1.44269504088896341f)));
    const F n = V::roundNearest(t);
    const F f = V::sub(t, n);
    F p = V::set(9.61812911e-3f);
    p = V::fmadd(p, f, V::set(5.55041087e-2f));
    p = V::fmadd(p, f, V::set(2.40226507e-1f));
    p = V::fmadd(p, f, V::set(6.93147181e-1f));
    p = V::fmadd(p, f, V::set(1.0f));
    return V::mul(p, V::bitsToFloat(V::shiftLeft(V::addInt(V::toInt(n), V::setInt(127)), 23)));
  }

  // Lanes of 1, for masking tails by multiplication.
  static constexpr float ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

  // 1 / (1 + e^-x) from e^-|x|, so that large negative inputs keep their small results.
  static F sigmoid(F x) {
    const F e = exp(V::xorBits(V::abs(x), V::set(-0.0f)));
    const F one = V::set(1.0f);
    const F positive = V::div(one, V::add(one, e));
    const F negative = V::div(e, V::add(one, e));
    return V::select(V::lessThan(x, V::zero()), negative, positive);
  }

  static F silu(F x) { return V::mul(x, sigmoid(x)); }

  static F tanh(F x) {
    const F ax = V::abs(x);
    // Near zero the odd series; elsewhere 1 - 2 / (e^2|x| + 1), whose cancellation is mild there.
    const F z = V::mul(x, x);
    F p = V::set(9.69154299e-5f);
    p = V::fmadd(p, z, V::set(-2.39129114e-4f));
    p = V::fmadd(p, z, V::set(5.90027440e-4f));
    p = V::fmadd(p, z, V::set(-1.45583438e-3f));
    p = V::fmadd(p, z, V::set(3.59212803e-3f));
    p = V::fmadd(p, z, V::set(-8.86323552e-3f));
    p = V::fmadd(p, z, V::set(2.18694885e-2f));
    p = V::fmadd(p, z, V::set(-5.39682540e-2f));
    p = V::fmadd(p, z, V::set(1.33333333e-1f));
    p = V::fmadd(p, z, V::set(-3.33333333e-1f));
    const F small = V::fmadd(V::mul(p, z), x, x);
    const F e = exp(V::add(ax, ax));
    const F large = V::orBits(V::sub(V::set(1.0f), V::div(V::set(2.0f), V::add(e, V::set(1.0f)))),
                              V::signBit(x));
    return V::select(V::lessThan(ax, V::set(0.55f)), small, large);
  }

  // erf(x) / x near zero: its Maclaurin series in x^2, good for |x| < 0.75.
  static F erfSeries(F x) {
    const F z = V::mul(x, x);
    F s = V::set(-1.636584469e-07f);
    s = V::fmadd(s, z, V::set(1.646211437e-06f));
    s = V::fmadd(s, z, V::set(-1.492565036e-05f));
    s = V::fmadd(s, z, V::set(1.205533298e-04f));
    s = V::fmadd(s, z, V::set(-8.548327023e-04f));
    s = V::fmadd(s, z, V::set(5.223977625e-03f));
    s = V::fmadd(s, z, V::set(-2.686617065e-02f));
    s = V::fmadd(s, z, V::set(1.128379167e-01f));
    s = V::fmadd(s, z, V::set(-3.761263890e-01f));
    s = V::fmadd(s, z, V::set(1.128379167e+00f));
    return V::mul(s, x);
  }

  // erfc(a) for a >= 0.75 as e^(-a^2) g(a), g = e^(a^2) erfc(a) a Chebyshev series on
  // [0.75, 4] or [4, 10.5]; beyond that erfc is below the smallest float. a^2 comes in as
  // squareHigh + squareLow: rounding a^2 alone would cost up to 100 ulp in the tail.
  static F erfcLarge(F a, F squareHigh, F squareLow) {
    static constexpr float near[15] = {
        2.674084480e-01f, -1.697107134e-01f, 5.048796032e-02f, -1.421604601e-02f, 3.815218398e-03f,
        -9.811501997e-04f, 2.428103207e-04f, -5.802400799e-05f, 1.342748085e-05f, -3.016270423e-06f,
        6.590618305e-07f, -1.403244052e-07f, 2.915851282e-08f, -5.921299241e-09f, 1.176566400e-09f};
    static constexpr float far[15] = {
        8.571277611e-02f, -3.959944150e-02f, 9.050845795e-03f, -2.047504242e-03f, 4.586005969e-04f,
        -1.017297462e-04f, 2.235557849e-05f, -4.868128481e-06f, 1.050710512e-06f, -2.248275993e-07f,
        4.770419820e-08f, -1.003907689e-08f, 2.095782569e-09f, -4.341047131e-10f, 0.0f};
    a = V::min(V::set(10.5f), a);
    const auto isFar = V::greaterThan(a, V::set(4.0f));
    const F t = V::select(isFar, V::mul(V::sub(a, V::set(7.25f)), V::set(1.0f / 3.25f)),
                          V::mul(V::sub(a, V::set(2.375f)), V::set(1.0f / 1.625f)));
    const F t2 = V::add(t, t);
    F b1 = V::zero(), b2 = V::zero();
    for (int k = 14; k >= 1; --k) {
      const F b0 = V::sub(V::fmadd(t2, b1, V::select(isFar, V::set(far[k]), V::set(near[k]))), b2);
      b2 = b1;
      b1 = b0;
    }
    const F g = V::sub(V::fmadd(t, b1, V::select(isFar, V::set(far[0]), V::set(near[0]))), b2);
    const F tail = exp(V::xorBits(squareHigh, V::set(-0.0f)));
    // e^-(h + l) = e^-h (1 - l) for the tiny l.
    return V::mul(V::fnmadd(tail, squareLow, tail), g);
  }

  static F erf(F x) {
    const F ax = V::min(V::set(10.5f), V::abs(x));
    const F square = V::mul(ax, ax);
    const F large = V::orBits(V::sub(V::set(1.0f), erfcLarge(ax, square, V::fmsub(ax, ax, square))),
                              V::signBit(x));
    const F chosen = V::select(V::lessThan(ax, V::set(0.75f)), erfSeries(x), large);
    return V::select(V::isNan(x), x, chosen);
  }

  // x * Phi(x), with Phi from erfc on the negative side so that the tail keeps its digits.
  static F geluErf(F x) {
    const F z = V::mul(V::abs(x), V::set(0.707106781186547524f));
    // z^2 = x^2 / 2 exactly from x, not from the rounded z (x clamped where erfc is 0 anyway).
    const F xc = V::max(V::set(-15.0f), V::min(V::set(15.0f), x));
    const F square = V::mul(xc, xc);
    const F squareLow = V::mul(V::fmsub(xc, xc, square), V::set(0.5f));
    const F complement = V::select(V::lessThan(z, V::set(0.75f)), V::sub(V::set(1.0f), erfSeries(z)),
                                   erfcLarge(z, V::mul(square, V::set(0.5f)), squareLow));
    const F twicePhi = V::select(V::lessThan(x, V::zero()), complement, V::sub(V::set(2.0f), complement));
    return V::select(V::isNan(x), x, V::mul(V::mul(V::set(0.5f), x), twicePhi));
  }

  // sin(x + quarterTurns * pi/2) for |x| up to `sinCosLimit`.
  static F sinQuadrant(F x, int quarterTurns) {
    const F q = V::roundNearest(V::mul(x, V::set(0.636619772367581343f)));
    F r = V::fnmadd(q, V::set(1.5703125f), x);
    r = V::fnmadd(q, V::set(4.837512969970703125e-4f), r);
    r = V::fnmadd(q, V::set(7.54978995489188216e-8f), r);
    const I quadrant = V::addInt(V::toInt(q), V::setInt(quarterTurns));
    const F z = V::mul(r, r);
    F s = V::set(-1.9515295891e-4f);
    s = V::fmadd(s, z, V::set(8.3321608736e-3f));
    s = V::fmadd(s, z, V::set(-1.6666654611e-1f));
    s = V::fmadd(V::mul(s, z), r, r);
    F c = V::set(2.443315711809948e-5f);
    c = V::fmadd(c, z, V::set(-1.388731625493765e-3f));
    c = V::fmadd(c, z, V::set(4.166664568298827e-2f));
    c = V::fmadd(V::mul(c, z), z, V::fnmadd(V::set(0.5f), z, V::set(1.0f)));
    const F value = V::select(V::intEqual(V::andInt(quadrant, V::setInt(1)), V::setInt(1)), c, s);
    const F negate = V::select(V::intEqual(V::andInt(quadrant, V::setInt(2)), V::setInt(2)),
                               V::set(-0.0f), V::zero());
    return V::xorBits(value, negate);
  }
  // Beyond this the three-part reduction loses digits; such lanes go to the C library.
  static constexpr float sinCosLimit = 8192.0f;
};

// Applies `op` over an array, one vector at a time, the tail with masked loads and stores.
template <class V, class Op>
void mapArray(const float* in, float* out, int64_t n, Op op) {
  int64_t i = 0;
  for (; i + V::width <= n; i += V::width) V::store(out + i, op(V::load(in + i)));
  if (i < n) V::storePartial(out + i, op(V::loadPartial(in + i, n - i)), n - i);
}

template <class V>
void expArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::exp(x); });
}
template <class V>
void sigmoidArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::sigmoid(x); });
}
template <class V>
void siluArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::silu(x); });
}
template <class V>
void tanhArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::tanh(x); });
}
template <class V>
void erfArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::erf(x); });
}
template <class V>
void geluErfArray(const float* in, float* out, int64_t n) {
  mapArray<V>(in, out, n, [](typename V::F x) { return Math<V>::geluErf(x); });
}

template <class V, int quarterTurns>
void sinCosArray(const float* in, float* out, int64_t n) {
  using F = typename V::F;
  auto one = [](const float* src, float* dst, int64_t count) {
    const F x = count >= V::width ? V::load(src) : V::loadPartial(src, count);
    F y;
    if (V::any(V::greaterThan(V::abs(x), V::set(Math<V>::sinCosLimit)))) {
      alignas(64) float lanes[V::width];
      V::store(lanes, x);
      for (int j = 0; j < V::width; ++j) {
        lanes[j] = quarterTurns == 0 ? sinf(lanes[j]) : cosf(lanes[j]);
      }
      y = V::load(lanes);
    } else {
      y = Math<V>::sinQuadrant(x, quarterTurns);
    }
    if (count >= V::width) {
      V::store(dst, y);
    } else {
      V::storePartial(dst, y, count);
    }
  };
  for (int64_t i = 0; i < n; i += V::width) one(in + i, out + i, n - i);
}

template <class V>
void softmaxRow(const float* in, float* out, int64_t n) {
  using F = typename V::F;
  if (n <= 0) return;
  F m = V::set(-INFINITY);
  int64_t i = 0;
  for (; i + V::width <= n; i += V::width) m = V::max(m, V::load(in + i));
  float rowMax = V::reduceMax(m);
  for (; i < n; ++i) rowMax = in[i] > rowMax ? in[i] : rowMax;
  const F shift = V::set(rowMax);
  F sum = V::zero();
  for (i = 0; i + V::width <= n; i += V::width) {
    const F e = Math<V>::exp(V::sub(V::load(in + i), shift));
    V::store(out + i, e);
    sum = V::add(sum, e);
  }
  if (i < n) {
    const int64_t rest = n - i;
    V::storePartial(out + i, Math<V>::exp(V::sub(V::loadPartial(in + i, rest), shift)), rest);
    // Read back so the masked-off lanes add zero rather than e^-max.
    sum = V::add(sum, V::loadPartial(out + i, rest));
  }
  const F inverse = V::set(1.0f / V::reduceAdd(sum));
  for (i = 0; i + V::width <= n; i += V::width) V::store(out + i, V::mul(V::load(out + i), inverse));
  if (i < n) V::storePartial(out + i, V::mul(V::loadPartial(out + i, n - i), inverse), n - i);
}

template <class V>
void toBFloat16Array(const float* in, uint16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + V::width <= n; i += V::width) V::storeBFloat16(out + i, V::load(in + i), V::width);
  if (i < n) V::storeBFloat16(out + i, V::loadPartial(in + i, n - i), n - i);
}

}  // namespace
}  // namespace tavik::engine::kernels

#include "engine/kernels/attention_impl.h"
#include "engine/kernels/normalization_impl.h"

namespace tavik::engine::kernels {
namespace {

template <class V>
constexpr SimdKernels makeSimdKernels(Isa isa) {
  return SimdKernels{
      isa,
      &expArray<V>,
      &sigmoidArray<V>,
      &siluArray<V>,
      &tanhArray<V>,
      &erfArray<V>,
      &geluErfArray<V>,
      &sinCosArray<V, 0>,
      &sinCosArray<V, 1>,
      &softmaxRow<V>,
      &toBFloat16Array<V>,
      &AttentionLoops<V, Float32Products<V>>::run,
      nullptr,
      &AttentionLoops<V, Float32Products<V>>::packShared,
      nullptr,
      &NormalizationLoops<V>::accumulate,
      &NormalizationLoops<V>::template apply<float>,
      &NormalizationLoops<V>::template apply<uint16_t>,
      &NormalizationLoops<V>::template rows<float>,
      &NormalizationLoops<V>::template rows<uint16_t>,
  };
}

}  // namespace
}  // namespace tavik::engine::kernels
