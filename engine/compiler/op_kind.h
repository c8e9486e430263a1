#pragma once
// The operation kinds, written once: the enum, the names, the families that switches and the
// element-wise rules are generated from.

#include <cstdint>

namespace tavik::engine {

// One-operand arithmetic (casts aside), each with a rule in scalar_rules.h.
#define TAVIK_UNARY_OPS(X)          \
  X(SquareRoot, "squareRoot")       \
  X(Exponent, "exponent")           \
  X(Sigmoid, "sigmoid")             \
  X(Tanh, "tanh")                   \
  X(Erf, "erf")                     \
  X(Sin, "sin")                     \
  X(Cos, "cos")                     \
  X(Round, "round")

// Two-operand arithmetic, broadcasting, each with a rule in scalar_rules.h.
#define TAVIK_BINARY_OPS(X)         \
  X(Addition, "addition")           \
  X(Subtraction, "subtraction")     \
  X(Multiplication, "multiplication") \
  X(Division, "division")           \
  X(Maximum, "maximum")

// Reshape, transpose, broadcast, slice: they move no value, so plans make them strides.
#define TAVIK_VIEW_OPS(X)           \
  X(Reshape, "reshape")             \
  X(Transpose, "transpose")         \
  X(Broadcast, "broadcast")         \
  X(Slice, "slice")

// What the builder makes.
#define TAVIK_GRAPH_OPS(X)                        \
  X(Placeholder, "placeholder")                   \
  X(Constant, "constant")                         \
  TAVIK_BINARY_OPS(X)                             \
  TAVIK_UNARY_OPS(X)                              \
  X(Clamp, "clamp")                               \
  X(Cast, "cast")                                 \
  TAVIK_VIEW_OPS(X)                               \
  X(Concat, "concat")                             \
  X(GatherAlongAxis, "gatherAlongAxis")           \
  X(Mean, "mean")                                 \
  X(Variance, "variance")                         \
  X(Normalization, "normalization")               \
  X(MatrixMultiplication, "matrixMultiplication") \
  X(SoftMax, "softMax")                           \
  X(Convolution2D, "convolution2D")               \
  X(ResizeNearest, "resizeNearest")               \
  X(RandomTensor, "randomTensor")

// What the fusion rewrites make of several of those: one kernel step each.
#define TAVIK_FUSED_OPS(X)                                  \
  X(ElementwiseLoop, "elementwiseLoop")                     \
  X(FusedMatrixMultiplication, "fusedMatrixMultiplication") \
  X(FusedConvolution2D, "fusedConvolution2D")               \
  X(FusedNormalization, "fusedNormalization")               \
  X(Attention, "attention")

#define TAVIK_ENGINE_OPS(X) TAVIK_GRAPH_OPS(X) TAVIK_FUSED_OPS(X)

enum class OpKind : uint8_t {
#define TAVIK_OP_ENUM(kind, text) kind,
  TAVIK_ENGINE_OPS(TAVIK_OP_ENUM)
#undef TAVIK_OP_ENUM
};

// `case OpKind::A: case OpKind::B: ...` for one of the families above.
#define TAVIK_OP_CASE(kind, text) case OpKind::kind:

const char* opName(OpKind kind);
bool isUnaryArithmetic(OpKind kind);
bool isBinaryArithmetic(OpKind kind);
bool isViewOperation(OpKind kind);
// Computed value by value from operands broadcast to its shape, so one loop can run several:
// arithmetic, clamp, cast, and a normalisation of given statistics.
bool isElementwise(OpKind kind);

}  // namespace tavik::engine
