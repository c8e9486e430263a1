#pragma once
// The value rules of the element-wise operations, written once for both executors: the
// reference interpreter applies them value by value, the plan's loops block by block.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/compiler/op_kind.h"
#include "engine/kernels/vector_math.h"
#include "engine/types.h"

namespace tavik::engine {

// One rule per unary operation: `apply` on one float; `fast`, where there is one, names the
// kernels' vector loop the plan runs instead (same function, within a few ulp).
template <OpKind K>
struct UnaryRule;
template <>
struct UnaryRule<OpKind::SquareRoot> {
  static float apply(float x) { return std::sqrt(x); }
};
template <>
struct UnaryRule<OpKind::Exponent> {
  static float apply(float x) { return std::exp(x); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Exp;
};
template <>
struct UnaryRule<OpKind::Sigmoid> {
  static float apply(float x) { return 1.0f / (1.0f + std::exp(-x)); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Sigmoid;
};
template <>
struct UnaryRule<OpKind::Tanh> {
  static float apply(float x) { return std::tanh(x); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Tanh;
};
template <>
struct UnaryRule<OpKind::Erf> {
  static float apply(float x) { return std::erf(x); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Erf;
};
template <>
struct UnaryRule<OpKind::Sin> {
  static float apply(float x) { return std::sin(x); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Sin;
};
template <>
struct UnaryRule<OpKind::Cos> {
  static float apply(float x) { return std::cos(x); }
  static constexpr kernels::UnaryFunction fast = kernels::UnaryFunction::Cos;
};
// Halves away from zero. Rounding an integer keeps it.
template <>
struct UnaryRule<OpKind::Round> {
  static float apply(float x) { return std::round(x); }
};

// One rule per binary operation, on floats and on integers. Integer arithmetic wraps like the
// hardware; division by zero gives 0 rather than a trap.
template <OpKind K>
struct BinaryRule;
template <>
struct BinaryRule<OpKind::Addition> {
  static float apply(float a, float b) { return a + b; }
  static int32_t apply(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
};
template <>
struct BinaryRule<OpKind::Subtraction> {
  static float apply(float a, float b) { return a - b; }
  static int32_t apply(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
};
template <>
struct BinaryRule<OpKind::Multiplication> {
  static float apply(float a, float b) { return a * b; }
  static int32_t apply(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
};
template <>
struct BinaryRule<OpKind::Division> {
  static float apply(float a, float b) { return a / b; }
  static int32_t apply(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (a == std::numeric_limits<int32_t>::min() && b == -1) return a;  // the one quotient that overflows
    return a / b;
  }
};
// NaN in either operand gives NaN.
template <>
struct BinaryRule<OpKind::Maximum> {
  static float apply(float a, float b) {
    return (a != a || b != b) ? std::numeric_limits<float>::quiet_NaN() : std::max(a, b);
  }
  static int32_t apply(int32_t a, int32_t b) { return std::max(a, b); }
};

template <class T>
T clampValue(T x, T low, T high) {
  return std::min(std::max(x, low), high);
}

// Integer results are held as int32; a uint8 one keeps its low byte.
inline int32_t wrapToType(int32_t value, DataType type) { return type == DataType::UInt8 ? (value & 0xff) : value; }

// A float converted to an integer type: NaN is 0, anything else clamped to the type's range and
// truncated.
inline int32_t saturateToInteger(double value, DataType type) {
  if (std::isnan(value)) return 0;
  const double low = type == DataType::UInt8 ? 0.0 : -2147483648.0;
  const double high = type == DataType::UInt8 ? 255.0 : 2147483647.0;
  return static_cast<int32_t>(std::trunc(std::clamp(value, low, high)));
}

// An integer converted to another integer type: clamped to its range.
inline int32_t convertInteger(int32_t value, DataType type) {
  return type == DataType::UInt8 ? std::clamp(value, 0, 255) : value;
}

// Calls f(UnaryRule<kind>{}); `kind` must be unary arithmetic.
template <class F>
decltype(auto) withUnaryRule(OpKind kind, F&& f) {
  switch (kind) {
#define TAVIK_UNARY_DISPATCH(k, text) \
  case OpKind::k:                     \
    return f(UnaryRule<OpKind::k>{});
    TAVIK_UNARY_OPS(TAVIK_UNARY_DISPATCH)
#undef TAVIK_UNARY_DISPATCH
    default:
      break;
  }
  throw EngineError(std::string("internal error: ") + opName(kind) + " has no unary rule");
}

// Calls f(BinaryRule<kind>{}); `kind` must be binary arithmetic.
template <class F>
decltype(auto) withBinaryRule(OpKind kind, F&& f) {
  switch (kind) {
#define TAVIK_BINARY_DISPATCH(k, text) \
  case OpKind::k:                      \
    return f(BinaryRule<OpKind::k>{});
    TAVIK_BINARY_OPS(TAVIK_BINARY_DISPATCH)
#undef TAVIK_BINARY_DISPATCH
    default:
      break;
  }
  throw EngineError(std::string("internal error: ") + opName(kind) + " has no binary rule");
}

}  // namespace tavik::engine
