/*
 * Exercises MainActor. post queues jobs from any thread, runUntil and drain run them on the
 * actor's thread, and postAndWait hands a job's result or exception back to the caller. The tests
 * expect each poster's order to hold, and jobs posted while running to run in the same loop. They
 * expect the dispatcher to be called once per post, and drain from a foreign thread to throw
 * logic_error.
 */
#include "platform/main_actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavik::platform {
namespace {

using namespace std::chrono_literals;

// Enough for any of these tests on a loaded machine; a hang fails instead of blocking ctest.
constexpr auto kPatience = 60s;

TEST(MainActor, KeepsEachThreadsOrderAndRunsEveryJobOnItsThread) {
  MainActor actor;
  constexpr int kThreads = 8, kJobs = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  // A plain int is enough here because only jobs and the runUntil predicate touch it, both on the
  // running thread; offThread counts any job that was not.
  int ran = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        actor.post([&, t, i] {
          if (!actor.isMainActor()) ++offThread;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  // runUntil starts before the posters are joined, so posting and running overlap.
  ASSERT_TRUE(actor.runUntil([&] { return ran == kThreads * kJobs; }, kPatience));
  for (auto& p : posters) p.join();

  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kJobs)) << "thread " << t;
    // Jobs from different threads may interleave, but each thread's indices must come back as 0 up
    // to kJobs-1 in order.
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(MainActor, PostAndWaitRunsInlineOnItsOwnThread) {
  MainActor actor;
  actor.bindToCurrentThread();
  bool queuedRan = false;
  actor.post([&] { queuedRan = true; });
  // Waiting for the queue from the main actor would never end; the job runs at once instead.
  EXPECT_EQ(actor.postAndWait([] { return 7; }), 7);
  // The inline call did not drain the queue, so the job posted earlier is still waiting.
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(actor.pending(), 1u);
}

TEST(MainActor, PostAndWaitFromAWorkerHandsBackResultsAndErrors) {
  MainActor actor;
  actor.bindToCurrentThread();
  std::atomic<bool> finished{false};
  int result = 0;
  bool onMain = false;
  std::string error;
  std::thread worker([&] {
    // The worker blocks here until the main thread, inside runUntil, runs the job.
    result = actor.postAndWait([&] {
      onMain = actor.isMainActor();
      return 42;
    });
    try {
      // The job's exception is expected to be rethrown in the waiting worker.
      actor.postAndWait([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    finished = true;
  });
  ASSERT_TRUE(actor.runUntil([&] { return finished.load(); }, kPatience));
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(onMain);
  EXPECT_EQ(error, "job failed");
}

TEST(MainActor, JobsPostedWhileRunningRunInTheSameLoop) {
  MainActor actor;
  std::vector<int> order;
  actor.post([&] {
    order.push_back(1);
    actor.post([&] { order.push_back(3); });
  });
  actor.post([&] { order.push_back(2); });
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    actor.post([&] { order.push_back(4); });
  });
  ASSERT_TRUE(actor.runUntil([&] { return order.size() == 4; }, kPatience));
  late.join();
  // Job 3, posted from inside job 1, runs after job 2 which was already queued. Job 4 arrives 20ms
  // later from another thread while runUntil is still waiting.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainActor, RunUntilSeesStateOtherThreadsChangeWithoutPosting) {
  MainActor actor;
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  // Nothing is posted here, so runUntil must recheck the predicate without being woken by a job.
  EXPECT_TRUE(actor.runUntil([&] { return flag.load(); }, kPatience));
  setter.join();
  // A predicate that never becomes true makes runUntil return false once the timeout passes.
  EXPECT_FALSE(actor.runUntil([] { return false; }, 1ms));
}

TEST(MainActor, DispatcherIsWokenPerPostAndDrainRunsOnlyWhatWasQueued) {
  MainActor actor;
  std::atomic<int> wakes{0};
  actor.setDispatcher([&] { ++wakes; });
  std::vector<int> order;
  actor.post([&] {
    order.push_back(1);
    actor.post([&] { order.push_back(3); });
  });
  actor.post([&] { order.push_back(2); });
  // One wake per post: two posts give 2.
  EXPECT_EQ(wakes.load(), 2);
  // drain runs only the two jobs queued when it began. The job posted from job 1 waits for the
  // next drain, and its post adds the third wake.
  EXPECT_EQ(actor.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(actor.drain(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainActor, OnlyItsOwnThreadRunsJobs) {
  MainActor actor;
  actor.bindToCurrentThread();
  bool refused = false;
  std::thread other([&] {
    try {
      // This thread is not the one the actor is bound to, so drain is expected to throw
      // logic_error.
      actor.drain();
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  other.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(actor.isMainActor());
}

TEST(MainActor, AJobsErrorLeavesTheLoopAndTheRestStayQueued) {
  MainActor actor;
  bool secondRan = false;
  actor.post([] { throw std::runtime_error("boom"); });
  actor.post([&] { secondRan = true; });
  // The first job's exception escapes runUntil and leaves the second job queued; a later runUntil
  // runs it.
  EXPECT_THROW(actor.runUntil([] { return false; }, kPatience), std::runtime_error);
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(actor.runUntil([&] { return secondRan; }, kPatience));
}

}  // namespace
}  // namespace tavik::platform
