/*
 * Runs the main actor's job queue. One mutex guards the queue, the dispatcher and the bound thread
 * id, and posted_ wakes a thread waiting in runUntil. Jobs are always taken out under the lock but
 * run after it is released, so a job may post without deadlocking on mutex_.
 */
#include "platform/main_actor.h"

#include <stdexcept>

namespace tavik::platform {
namespace {

// How often runUntil looks at its condition while no job arrives.
constexpr std::chrono::milliseconds kIdleCheck{5};

}  // namespace

MainActor& MainActor::shared() {
  static MainActor actor;
  return actor;
}

void MainActor::bindToCurrentThread() {
  std::lock_guard lock(mutex_);
  thread_ = std::this_thread::get_id();
}

bool MainActor::isMainActor() const {
  std::lock_guard lock(mutex_);
  return thread_ == std::this_thread::get_id();
}

void MainActor::claimCurrentThread() {
  std::lock_guard lock(mutex_);
  // The first driver claims an unbound actor. Any other thread that calls drain or runUntil
  // afterwards gets logic_error.
  if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
  if (thread_ != std::this_thread::get_id())
    throw std::logic_error("main actor: jobs are run by another thread");
}

void MainActor::post(Job job) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // The dispatcher is copied under the lock and called after the lock is released, so it may
    // post or lock the actor itself.
    wake = dispatcher_;
  }
  posted_.notify_all();
  if (wake) wake();
}

std::optional<MainActor::Job> MainActor::takeJob() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

bool MainActor::runUntil(const std::function<bool()>& done,
                         std::optional<std::chrono::milliseconds> limit) {
  claimCurrentThread();
  // Without a limit, the deadline is the largest time point, so only done() ends the loop.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  while (!done()) {
    if (std::optional<Job> job = takeJob()) {
      (*job)();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    // The wait ends early when a job arrives, but it never sleeps past the deadline or kIdleCheck,
    // so done() is checked again even without posts.
    posted_.wait_until(lock, std::min(deadline, now + kIdleCheck), [this] { return !jobs_.empty(); });
  }
  return true;
}

size_t MainActor::drain() {
  claimCurrentThread();
  size_t count;
  {
    std::lock_guard lock(mutex_);
    // Counting first bounds this call to the jobs already queued. Jobs that these jobs post wait
    // for the next drain.
    count = jobs_.size();
  }
  size_t ran = 0;
  for (; ran < count; ++ran) {
    std::optional<Job> job = takeJob();
    if (!job) break;  // a nested runUntil took it
    (*job)();
  }
  return ran;
}

void MainActor::setDispatcher(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  dispatcher_ = std::move(wake);
}

size_t MainActor::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace tavik::platform
