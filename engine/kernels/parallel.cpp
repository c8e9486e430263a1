#include "engine/kernels/parallel.h"

#include <omp.h>

#include <algorithm>

namespace tavik::engine::kernels {
namespace {

int allCores() {
  static const int cores = std::max(1, omp_get_num_procs());
  return cores;
}

thread_local int callerThreads = 0;  // 0 until set: all cores

}  // namespace

int threadCount() {
  if (omp_in_parallel()) return omp_get_num_threads();
  return callerThreads > 0 ? callerThreads : allCores();
}

void setThreadCount(int threads) {
  callerThreads = std::max(1, threads);
  applyThreadCount();
}

ThreadCountScope::ThreadCountScope(int threads) : previous_(callerThreads) { setThreadCount(threads); }

ThreadCountScope::~ThreadCountScope() {
  callerThreads = previous_;
  applyThreadCount();
}

void applyThreadCount() {
  const int threads = threadCount();
  if (!omp_in_parallel() && omp_get_max_threads() != threads) omp_set_num_threads(threads);
}

namespace detail {

void parallelForRanges(int64_t n, int64_t grain, RangeBody body, void* context) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int64_t chunks = (n + grain - 1) / grain;
  const int threads = static_cast<int>(std::min<int64_t>(threadCount(), chunks));
  if (threads <= 1 || omp_in_parallel()) {
    body(context, 0, n);
    return;
  }
  // Static split into one contiguous range per thread: the work items are uniform. The team is
  // always the whole pool, the threads without a range idle: asking OpenMP for a smaller team
  // makes it end the surplus threads, and the next full team starts them again.
#pragma omp parallel num_threads(threadCount())
  {
    const int64_t t = omp_get_thread_num();
    const int64_t team = std::min<int64_t>(threads, omp_get_num_threads());
    if (t < team) {
      const int64_t perThread = chunks / team;
      const int64_t extra = chunks % team;
      const int64_t firstChunk = t * perThread + std::min(t, extra);
      const int64_t chunkCount = perThread + (t < extra ? 1 : 0);
      const int64_t begin = firstChunk * grain;
      const int64_t end = std::min(n, (firstChunk + chunkCount) * grain);
      if (begin < end) body(context, begin, end);
    }
  }
}

}  // namespace detail
}  // namespace tavik::engine::kernels
