#pragma once
// A thread that prepares kernels beside others (a compile shares a plan's steps out over worker
// threads) packs each constant weight on its own: the workers are the parallelism, and a team of
// threads per weight as well would put workers x threads on the cores. Its weights are widened in
// one float32 staging buffer kept for the worker's life instead of a fresh mapping per weight,
// whose pages the system zeroes and faults in first: a network's build packs gigabytes.

namespace tavik::engine::kernels {

class PackingWorker {
 public:
  PackingWorker();
  ~PackingWorker();
  PackingWorker(const PackingWorker&) = delete;
  PackingWorker& operator=(const PackingWorker&) = delete;
};

}  // namespace tavik::engine::kernels
