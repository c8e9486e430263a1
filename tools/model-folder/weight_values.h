#pragma once
// The values of a generated model folder: deterministic from a seed, computed element by element
// from a counter (so any part of any file can be made on any thread in any order), and scaled so
// that activations stay well inside the float16 range.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/model-folder/weight_inventory.h"

namespace tavik::modelfolder {

enum class ValueKind {
  Projection,       // convolution or dense weight [out, in, kh, kw]: near-normal, variance 1 / fan-in
  NormScale,        // layer or group norm ".weight": near 1
  NormShift,        // layer or group norm ".bias": small
  Bias,             // convolution or dense ".bias" [1, 1, 1, out]: small
  Embedding,        // token and position tables [1, rows, width]: small
  NoiseSchedule,    // "alphas_cumprod"
  TimeFrequencies,  // "temb_coefficients"
  CausalMask,       // "causal_mask"
  PreviewWeight,    // "aux_output_conv.weight"
  PreviewBias,      // "aux_output_conv.bias"
};

// Decided by the key and the shape the readers state; throws for a file it cannot place.
ValueKind valueKind(const WeightFile& file);

struct Distribution {
  double center = 0.0;  // the values are center + spread * z, z near-normal with variance 1
  double spread = 0.0;
};
// For the random kinds only.
Distribution distribution(const WeightFile& file);

// Writes elements [first, first + count) of the file as its stored bytes (little-endian float16
// or float32) to out, which holds count * elementSize bytes.
void fillValues(const WeightFile& file, uint64_t seed, int64_t first, int64_t count, std::byte* out);

// The fixed tables, as doubles before rounding to the file's type.
std::vector<double> noiseSchedule();      // [1000] cumulative products, scaled-linear betas
std::vector<double> timeFrequencies();    // [160] exp(-ln(10000) i / 160)
std::vector<double> causalMask();         // [77 * 77] 0 on and below the diagonal, -65504 above
std::vector<double> previewWeight();      // [3 * 4] latent channels to red, green, blue
std::vector<double> previewBias();        // [3]

}  // namespace tavik::modelfolder
