#pragma once
// The main thread's queue of work. Everything the screens read changes inside a job of the main
// actor, so no locks are needed on that state and jobs from one thread keep their order.
//
// Some thread drives the queue: the UI binds its event loop through `setDispatcher` and calls
// `drain` from it; tests and tools call `runUntil` on their own thread. The driving thread is
// the main actor's thread: `bindToCurrentThread` names it up front, otherwise the first `drain`
// or `runUntil` does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tavik::platform {

class MainActor {
 public:
  using Job = std::function<void()>;

  MainActor() = default;
  MainActor(const MainActor&) = delete;
  MainActor& operator=(const MainActor&) = delete;

  // The process's main actor, made on first use from any thread.
  static MainActor& shared();

  // The calling thread becomes the one that runs the jobs.
  void bindToCurrentThread();
  bool isMainActor() const;

  // Queues a job from any thread; jobs run in the order they were posted.
  void post(Job job);

  // Runs `job` on the main actor and returns its result (or rethrows its exception). On the main
  // actor itself the job runs at once, so a job that waits for another job cannot deadlock.
  template <typename F>
  std::invoke_result_t<F&> postAndWait(F job) {
    using R = std::invoke_result_t<F&>;
    if (isMainActor()) return job();
    std::packaged_task<R()> task(std::move(job));
    std::future<R> done = task.get_future();
    post([&task] { task(); });
    return done.get();
  }

  // Runs jobs on the calling thread until `done()` holds, checking it before every job. Waits for
  // new jobs while the queue is empty; `done` is also checked every few milliseconds, so it may
  // watch state that other threads change without posting. With `limit`, gives up after that
  // long and returns false. A job's exception leaves through here (the job counts as run).
  bool runUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Runs the jobs queued at the moment of the call (for an event loop; jobs they post wait for
  // the next call, so the loop is never starved). Returns how many ran.
  size_t drain();

  // Called on the posting thread after every post, to wake the event loop that drives the
  // queue. Bind it before posting starts; nullptr unbinds.
  void setDispatcher(std::function<void()> wake);

  // Jobs waiting to run.
  size_t pending() const;

 private:
  void claimCurrentThread();
  std::optional<Job> takeJob();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Job> jobs_;
  std::function<void()> dispatcher_;
  std::thread::id thread_;
};

}  // namespace tavik::platform
