#pragma once
// The machine's own yardstick: oneDNN's plain matrix product [8192 x 320] x [320 x 2560], the
// shape of the UNet's largest dense layers at 64 x 64, in float32 or bfloat16 (float32 results).

#include "engine/device.h"

namespace tavik::bench {

struct YardstickResult {
  double ms = 0.0;  // median of one product
  double gflops = 0.0;
};

inline constexpr double kYardstickFlops = 2.0 * 8192 * 320 * 2560;

// Runs on `threads` OpenMP threads (oneDNN's runtime here).
YardstickResult measureYardstick(engine::ComputePrecision precision, int threads, int runs);

}  // namespace tavik::bench
