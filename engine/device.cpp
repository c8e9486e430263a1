/*
 * Sets up a Device. The thread count comes from an explicit argument, then TAVIK_THREADS, then the
 * cores this process may run on. Precision comes from native bfloat16 support unless
 * TAVIK_PRECISION overrides it, and each Device gets its own SharedArena.
 */
#include "engine/device.h"

#include "engine/kernels/cpu_isa.h"
#include "engine/compiler/shared_arena.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tavik::engine {

namespace {

int coreCount() {
  cpu_set_t set;
  // The affinity mask counts only the cores this process may use, which can be fewer than the
  // machine has; hardware_concurrency and then 1 are fallbacks.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int threadsFromEnvironment() {
  const char* text = std::getenv("TAVIK_THREADS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Rejects trailing text such as "8x" and values outside 1..1024; returning 0 lets the
  // constructor fall through to the core count.
  if (*end != '\0' || value < 1 || value > 1024) return 0;  // unusable values mean "default"
  return static_cast<int>(value);
}

}  // namespace

CpuFeatures Device::detectFeatures() { return kernels::cpuFeatures(); }

// Delegates with 0 threads so the thread count is resolved there, then replaces the precision; any
// other TAVIK_PRECISION value keeps the detected default.
Device::Device() : Device(0, ComputePrecision::Float32) {
  precision_ = kernels::hasNativeBFloat16() ? ComputePrecision::BFloat16 : ComputePrecision::Float32;
  if (const char* text = std::getenv("TAVIK_PRECISION")) {
    if (std::strcmp(text, "f32") == 0) precision_ = ComputePrecision::Float32;
    if (std::strcmp(text, "bf16") == 0) precision_ = ComputePrecision::BFloat16;
  }
}

Device::Device(int threads, ComputePrecision precision)
    : threads_(threads), precision_(precision), features_(detectFeatures()), arena_(std::make_shared<SharedArena>()) {
  // A positive explicit count wins; the environment is consulted only when `threads` is 0 or
  // negative.
  if (threads_ <= 0) threads_ = threadsFromEnvironment();
  if (threads_ <= 0) threads_ = coreCount();
}

}  // namespace tavik::engine
