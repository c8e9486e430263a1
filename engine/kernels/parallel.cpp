#include "engine/kernels/parallel.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>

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

int64_t groupWorkers(int64_t groups) { return std::max<int64_t>(1, std::min<int64_t>(threadCount(), groups)); }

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

void parallelForGroupsShared(int64_t groups, int64_t items, int64_t chunk, int64_t helpFrom, GroupBody body,
                             void* context) {
  if (groups <= 0 || items <= 0) return;
  struct alignas(64) Next {  // a group's next unclaimed item, on a cache line of its own
    std::atomic<int64_t> item{0};
  };
  struct Work {
    int64_t groups, items, chunk, helpFrom, workers;
    GroupBody body;
    void* context;
    std::unique_ptr<Next[]> next;

    void drain(int64_t worker, int64_t group) {
      for (;;) {
        const int64_t begin = next[group].item.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= items) return;
        body(context, worker, group, begin, std::min(items, begin + chunk));
      }
    }
    void run(int64_t worker) {
      const int64_t first = worker * groups / workers, last = (worker + 1) * groups / workers;
      for (int64_t g = first; g < last; ++g) drain(worker, g);
      // Then the groups after its own, round the end: the helpers of one group start apart.
      for (int64_t k = 0; k < groups - (last - first); ++k) {
        const int64_t g = (last + k) % groups;
        if (items - next[g].item.load(std::memory_order_relaxed) >= helpFrom) drain(worker, g);
      }
    }
  };
  Work work{groups, items, std::max<int64_t>(1, chunk), std::max<int64_t>(1, helpFrom), groupWorkers(groups), body,
            context, std::unique_ptr<Next[]>(new Next[static_cast<size_t>(groups)])};
  parallelForRanges(
      work.workers, 1,
      [](void* w, int64_t begin, int64_t end) {
        for (int64_t worker = begin; worker < end; ++worker) static_cast<Work*>(w)->run(worker);
      },
      &work);
}

}  // namespace detail
}  // namespace tavik::engine::kernels
