#pragma once
// The compute device (this machine's processor) and the queue graphs run on.

#include <memory>
#include <mutex>

#include "engine/kernels/cpu_isa.h"
#include "engine/kernels/precision.h"

namespace tavik::engine {

class SharedArena;

class Device {
 public:
  // All cores unless TAVIK_THREADS says otherwise; bfloat16 where the processor has native
  // bfloat16 dot products unless TAVIK_PRECISION=f32|bf16 says otherwise.
  Device();
  // Explicit settings (tests, benchmarks); `threads` 0 means the default.
  Device(int threads, ComputePrecision precision);

  int threadCount() const { return threads_; }
  const CpuFeatures& features() const { return features_; }
  ComputePrecision precision() const { return precision_; }
  // The processor and the "device" share memory, so results never need a synchronising copy.
  bool hasUnifiedMemory() const { return true; }

  static CpuFeatures detectFeatures();

  // The intermediate memory the executables compiled for this device share (copies of a device
  // share it too).
  const std::shared_ptr<SharedArena>& sharedArena() const { return arena_; }

 private:
  int threads_;
  ComputePrecision precision_;
  CpuFeatures features_;
  std::shared_ptr<SharedArena> arena_;
};

// Runs one graph or executable at a time, in the order they are submitted.
class CommandQueue {
 public:
  explicit CommandQueue(Device& device) : device_(&device) {}
  Device& device() const { return *device_; }
  // Held for the duration of a run.
  std::mutex& runLock() { return lock_; }

 private:
  Device* device_;
  std::mutex lock_;
};

}  // namespace tavik::engine
