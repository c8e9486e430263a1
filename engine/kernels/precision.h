#pragma once
// What matrix products and convolutions are fed in.

namespace tavik::engine {

// Accumulation is always float32.
enum class ComputePrecision { Float32, BFloat16 };

}  // namespace tavik::engine
