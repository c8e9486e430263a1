#pragma once
// What matrix products and convolutions are fed in.

namespace tavik::engine {

// Accumulation is always float32.
enum class ComputePrecision { Float32, BFloat16 };

// "f32" or "bf16", as plan dumps and TAVIK_PRECISION spell them.
inline const char* precisionName(ComputePrecision p) { return p == ComputePrecision::BFloat16 ? "bf16" : "f32"; }

}  // namespace tavik::engine
