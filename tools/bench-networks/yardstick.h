#pragma once
// The machine's own yardstick: oneDNN's plain matrix product [8192 x 320] x [320 x 2560], the
// shape of the UNet's largest dense layers at 64 x 64, in float32 or bfloat16 (float32 results).

#include <memory>
#include <vector>

#include "engine/device.h"

namespace tavik::bench {

struct YardstickResult {
  double ms = 0.0;  // median of one product
  double gflops = 0.0;
};

inline constexpr double kYardstickFlops = 2.0 * 8192 * 320 * 2560;

// The product prepared once, timed as often as asked. A shared machine's speed drifts over
// seconds, so a network's ratio is best taken against samples from just before and just after it.
class Yardstick {
 public:
  // Runs on `threads` OpenMP threads (oneDNN's runtime here).
  Yardstick(engine::ComputePrecision precision, int threads);
  ~Yardstick();
  Yardstick(const Yardstick&) = delete;
  Yardstick& operator=(const Yardstick&) = delete;

  // Milliseconds of `runs` products (at least three), after one untimed warm-up.
  std::vector<double> sampleMs(int runs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The median of the samples (not empty).
YardstickResult yardstickOf(std::vector<double> samplesMs);

// One yardstick measured once: the median of `runs` products.
YardstickResult measureYardstick(engine::ComputePrecision precision, int threads, int runs);

}  // namespace tavik::bench
