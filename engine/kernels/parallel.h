#pragma once
// The one thread pool: the OpenMP team, which oneDNN runs on as well, so our loops and its
// primitives never oversubscribe the cores.

#include <cstdint>
#include <type_traits>
#include <utility>

namespace tavik::engine::kernels {

// Threads the kernels called from this thread use (all cores until set); inside a parallel
// region, the team's size. Each thread has its own, so runs for devices of different thread
// counts do not disturb each other.
int threadCount();
// Clamped to at least 1, for the calling thread. Set it before preparing kernels: oneDNN sizes
// some work at preparation.
void setThreadCount(int threads);
// Makes the calling thread's OpenMP team size equal threadCount(); kernels call it before
// handing work to oneDNN, because OpenMP keeps that setting per calling thread.
void applyThreadCount();

// The calling thread's count set for a scope (a run, a compile), the previous one back after.
class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads);
  ~ThreadCountScope();
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;

 private:
  int previous_;
};

namespace detail {
using RangeBody = void (*)(void* context, int64_t begin, int64_t end);
void parallelForRanges(int64_t n, int64_t grain, RangeBody body, void* context);
using GroupBody = void (*)(void* context, int64_t worker, int64_t group, int64_t begin, int64_t end);
void parallelForGroupsShared(int64_t groups, int64_t items, int64_t chunk, int64_t helpFrom, GroupBody body,
                             void* context);
}  // namespace detail

// Calls body(begin, end) over disjoint ranges covering [0, n), at least `grain` items each
// (except maybe the last), spread over threadCount() threads. Runs inline when n is small or when
// already inside a parallel region. Exceptions must not leave `body`.
template <class Body>
void parallelFor(int64_t n, int64_t grain, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  detail::parallelForRanges(
      n, grain,
      [](void* context, int64_t begin, int64_t end) { (*static_cast<Callable*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

template <class Body>
void parallelFor(int64_t n, Body&& body) {
  parallelFor(n, 1, std::forward<Body>(body));
}

// Work in `groups` of `items` each, where a worker pays once to start on a group (attention packs
// a batch index's keys and values). Each of the workers (at most threadCount(), numbered from 0)
// takes its own contiguous share of the groups, claiming their items `chunk` at a time, and then
// helps with the other groups that still have at least `helpFrom` items unclaimed. So a thread on
// a slower core (a virtual machine's cores need not be equal) holds up the others by a chunk,
// not by its whole share. Calls body(worker, group, begin, end) for item ranges within one group,
// every item exactly once; a worker's calls run on one thread, in order.
template <class Body>
void parallelForGroups(int64_t groups, int64_t items, int64_t chunk, int64_t helpFrom, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  detail::parallelForGroupsShared(
      groups, items, chunk, helpFrom,
      [](void* context, int64_t worker, int64_t group, int64_t begin, int64_t end) {
        (*static_cast<Callable*>(context))(worker, group, begin, end);
      },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// How many workers parallelForGroups uses for `groups` groups.
int64_t groupWorkers(int64_t groups);

}  // namespace tavik::engine::kernels
