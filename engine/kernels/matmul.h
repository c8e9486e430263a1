#pragma once
// Batched matrix product on oneDNN: C[b] = act(scale * A[b] x B[b] + bias) + residual.
// Prepared once (primitive chosen, constant B packed), executed many times. Set the thread count
// (parallel.h) before preparing.

#include <memory>
#include <optional>

#include "engine/kernels/precision.h"
#include "engine/kernels/activation.h"
#include "engine/kernels/conversion.h"
#include "engine/kernels/epilogue.h"
#include "engine/kernels/strided_shape.h"

namespace tavik::engine::kernels {

struct MatMulSpec {
  // A is [..., M, K] and B is [..., K, N]. Batch axes are aligned from the right and broadcast
  // where one side has 1 (or lacks the axis); a stride of 0 also marks a broadcast axis. Any
  // strides work, so transposed operands need no copy.
  StridedShape a;
  StridedShape b;
  // Matrix products are fed in this precision; accumulation and C are always float32.
  ComputePrecision precision = ComputePrecision::Float32;
  float scale = 1.0f;
  Activation activation = Activation::None;
  // Adds a dense float32 tensor of C's shape last.
  bool residual = false;
  float activationScale = 1.0f;  // see activation.h
  // Multiplies by a dense float32 tensor of C's shape after the activation.
  bool multiplier = false;
  // C rounded to bfloat16 inside the kernel, for a bfloat16 product that reads it next
  // (bfloat16 precision, no residual).
  bool bfloat16Output = false;

  // Whether A may come as dense bfloat16, written so by its producer: in bfloat16 precision, when
  // A is dense and not broadcast over B's batch (else the kernel gathers A itself).
  bool takesBFloat16A() const;
  // Whether C may be written in bfloat16: in bfloat16 precision without a residual (which is
  // summed in float32).
  bool writesBFloat16() const { return precision == ComputePrecision::BFloat16 && !residual; }

  // What the kernel computes after the product (the scale aside), with a bias or without.
  EpilogueParts epilogueParts(bool bias) const {
    return {.bias = bias, .activation = activation, .activationScale = activationScale, .multiplier = multiplier,
            .residual = residual};
  }
};

class MatMul {
 public:
  // `bias`, when given, is a constant [N] (float16 or float32) added per column; it is read here.
  // B arrives with every run.
  explicit MatMul(const MatMulSpec& spec, std::optional<ConstantData> bias = std::nullopt);
  // B is constant: its bytes (laid out as spec.b says) are converted and packed into the
  // primitive's own layout once, here, and not kept.
  MatMul(const MatMulSpec& spec, const ConstantData& b,
         std::optional<ConstantData> bias = std::nullopt);
  ~MatMul();
  MatMul(const MatMul&) = delete;
  MatMul& operator=(const MatMul&) = delete;

  // Dense row-major [broadcast batch..., M, N].
  const Shape& outputShape() const;
  // One line for plan dumps: shapes, precision, post-ops, the oneDNN implementation chosen.
  std::string describe() const;

  // `b` is ignored (may be null) when B is constant. `residual` and `multiplier` are required
  // when the spec asks for them; the residual is either `c` itself (no copy) or does not overlap
  // `c`, the multiplier does not overlap `c`. Sequential calls only.
  void execute(const float* a, const float* b, float* c, const float* residual = nullptr,
               const float* multiplier = nullptr);

  // Where spec.takesBFloat16A(), a producer may write A in bfloat16 itself, which saves the
  // rounding pass over it; then A is dense bfloat16 of spec.a's shape.
  bool acceptsBFloat16A() const;
  void executeBFloat16A(const uint16_t* a, const float* b, float* c, const float* residual = nullptr,
                        const float* multiplier = nullptr);
  // With spec.bfloat16Output: C as dense bfloat16.
  void execute(const float* a, const float* b, uint16_t* c, const float* multiplier = nullptr);
  void executeBFloat16A(const uint16_t* a, const float* b, uint16_t* c, const float* multiplier = nullptr);

 private:
  struct State;
  void* stagedA(const float* a);
  const uint16_t* checkedBFloat16A(const uint16_t* a) const;
  void run(void* stagedA, const float* b, void* c, bool bfloat16C, const float* residual, const float* multiplier);
  void prepare(const MatMulSpec& spec, const ConstantData* b, const std::optional<ConstantData>& bias);
  std::unique_ptr<State> state_;
};

}  // namespace tavik::engine::kernels
