#pragma once
// Mean/variance normalisation of a dense [N, P, C] float32 tensor with channels in G groups:
// statistics per (n, group) over P positions x C/G channels, then
// y = (x - mean) / sqrt(variance + epsilon) * scale[c] + shift[c], optionally followed by SiLU.
// Group norm of NHWC data is [N, H*W, C] with G groups; layer norm is [rows, 1, C] with one group.
// Two passes over the data.

#include <memory>
#include <optional>
#include <string>

#include "engine/kernels/conversion.h"
#include "engine/kernels/cpu_isa.h"

namespace tavik::engine::kernels {

struct NormalizationSpec {
  int64_t batch = 1, positions = 1, channels = 1;
  int64_t groups = 1;
  float epsilon = 1e-5f;
  bool silu = false;

  static NormalizationSpec groupNorm(int64_t batch, int64_t positions, int64_t channels, int64_t groups,
                                     float epsilon, bool silu = false);
  static NormalizationSpec layerNorm(int64_t rows, int64_t channels, float epsilon, bool silu = false);
};

class Normalization {
 public:
  // `scale` and `shift` are [channels] constants (float16 or float32), read here; absent means
  // 1 and 0. `isa` picks the loops (tests run every family the processor has).
  Normalization(const NormalizationSpec& spec, std::optional<ConstantData> scale = std::nullopt,
                std::optional<ConstantData> shift = std::nullopt, Isa isa = bestIsa());
  ~Normalization();
  Normalization(const Normalization&) = delete;
  Normalization& operator=(const Normalization&) = delete;

  std::string describe() const;
  // In place when in == out.
  void execute(const float* in, float* out);
  // The result rounded to bfloat16, for a bfloat16 convolution or matrix product that follows.
  void executeToBFloat16(const float* in, uint16_t* out);

 private:
  struct State;
  template <class Out>
  void run(const float* in, Out* out);
  std::unique_ptr<State> state_;
};

}  // namespace tavik::engine::kernels
