#pragma once
// Attention without the score matrix: out[b, t, :] = softmax(scale * q[b, t] . k[b, :] + mask[t, :]) v[b, :]
// computed in tiles of queries and keys with an online softmax (as in flash attention), so memory
// stays O(tile) per thread whatever the number of tokens.

#include <memory>
#include <optional>
#include <string>

#include "engine/kernels/precision.h"
#include "engine/kernels/cpu_isa.h"
#include "engine/kernels/strided_shape.h"

namespace tavik::engine::kernels {

struct AttentionSpec {
  // q [batch..., T, d], k [batch..., S, d], v [batch..., S, dv], out [batch..., T, dv]: any strides,
  // so heads interleaved in [B, T, heads * d] or a slice of a concatenation need no copy. Batch
  // axes of q, k and v broadcast (size 1 or stride 0) to out's.
  StridedShape q, k, v, out;
  // Optional additive [T, S] mask, or with leading batch axes that broadcast to out's.
  std::optional<StridedShape> mask = std::nullopt;
  float scale = 1.0f;
  // BFloat16 feeds both products in bfloat16 (float32 accumulation; softmax stays float32) where
  // the processor has native bfloat16 dot products, float32 elsewhere.
  ComputePrecision precision = ComputePrecision::Float32;
  // Operands given, or the output written, in bfloat16 (only with bfloat16 loops: see
  // attentionTakesBFloat16). A bfloat16 query is rounded once more after scaling.
  bool qBFloat16 = false, kBFloat16 = false, vBFloat16 = false, outBFloat16 = false;
};

// Whether attention in bfloat16 precision on this processor can take bfloat16 operands and
// write a bfloat16 output.
bool attentionTakesBFloat16(Isa isa = bestIsa());

class Attention {
 public:
  // `isa` picks the loops (tests run every family the processor has).
  explicit Attention(const AttentionSpec& spec, Isa isa = bestIsa());
  ~Attention();
  Attention(const Attention&) = delete;
  Attention& operator=(const Attention&) = delete;

  // Working memory of one run over all threads (the score matrix is never held).
  size_t scratchBytes() const;
  std::string describe() const;

  // Rows whose scores are all -inf come out NaN, as the softmax of such a row is. Huge finite
  // scores are safe: every exponent is taken relative to the running row maximum.
  void execute(const float* q, const float* k, const float* v, float* out, const float* mask = nullptr);
  // Each operand and the output in the type the spec gives it.
  void executeMixed(const void* q, const void* k, const void* v, void* out, const float* mask = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavik::engine::kernels
