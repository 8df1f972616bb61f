/*
 * Runs the queue with real threads: a worker hands work over through testing::Synchronize, which
 * returns when the work has run and passes on what it threw, while the test's own thread plays the
 * main thread. EventLoop covers the loop that waits by itself; CountingQueue covers one that is
 * told by Notify() and calls RunWaiting(). Results in plain variables are checked after the worker
 * is joined.
 */
#include "core/main_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/main_thread_conformance.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

TEST(MainThreadQueueTest, WorkRunsOnTheMainThreadInOrderAndTheWorkerWaitsForIt) {
  EventLoop loop;
  const auto main_id = std::this_thread::get_id();
  std::vector<int> ran;
  std::vector<bool> on_main;
  std::vector<int> seen_by_worker;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      testing::Synchronize(loop, [&, i] {
        ran.push_back(i);
        on_main.push_back(std::this_thread::get_id() == main_id);
      });
      // Synchronize has returned, so the work is done: the worker sees its effect.
      seen_by_worker.push_back(static_cast<int>(ran.size()));
    }
    // Sent after the third hand-over has finished, so Run() cannot return while one is still
    // waiting.
    loop.Quit();
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(seen_by_worker, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadQueueTest, EventLoopRunsHandOversOfSeveralWorkersInOrder) {
  EventLoop loop;
  testing::ExpectHandOversRunOnTheMainThreadInOrder(
      loop, [&](const std::function<bool()>& done) { return testing::PumpUntil(loop, done); });
}

TEST(MainThreadQueueTest, AnExceptionOfTheWorkReachesTheWorkerNotTheLoop) {
  EventLoop loop;
  std::string caught;
  std::thread worker([&] {
    try {
      testing::Synchronize(loop, [] { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    loop.Quit();
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(caught, "boom");
}

TEST(MainThreadQueueTest, RunUntilReturnsOnWakeWhenTheConditionHolds) {
  EventLoop loop;
  std::atomic<bool> finished{false};
  int handed_over = 0;
  std::thread worker([&] {
    testing::Synchronize(loop, [&] { ++handed_over; });
    finished = true;
    // The flag is set first, so the check that this call causes sees it. Without the call the loop
    // could sleep on, having last checked before the flag was set.
    loop.Wake();
  });
  loop.RunUntil([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(handed_over, 1);
}

// A loop that drives RunWaiting() itself, as a window's event loop does.
class CountingQueue : public MainThreadQueue {
 public:
  std::atomic<int> notified{0};

 protected:
  void Notify() override { ++notified; }
};

TEST(MainThreadQueueTest, NotifyAsksTheOwningLoopOncePerHandOver) {
  CountingQueue queue;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    testing::Synchronize(queue, [] {});
    done = true;
  });
  while (queue.notified.load() == 0) std::this_thread::yield();
  // Work is queued before Notify() is called, so a count of one means that it is there to be run;
  // RunWaiting() itself does not wait for any.
  queue.RunWaiting();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(queue.notified.load(), 1);
}

TEST(MainThreadQueueTest, PostedWorkRunsOncePerQueuingInOrderWithHandOvers) {
  CountingQueue queue;
  std::vector<std::string> ran;
  int runs = 0;
  PostedWork posted([&] {
    ran.push_back("posted");
    // A post made while it runs queues it again.
    if (++runs == 1) queue.Post(posted);
  });
  queue.Post(posted);
  queue.Post(posted);  // still queued: nothing more
  EXPECT_TRUE(queue.IsQueued(posted));
  std::thread worker(
      [&] { testing::Synchronize(queue, [&] { ran.push_back("synchronized"); }); });
  while (queue.notified.load() < 2) std::this_thread::yield();
  queue.RunWaiting();
  worker.join();
  // The second "posted" was queued during the first run, behind the waiting hand-over, and the
  // same RunWaiting() call still reaches it.
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "synchronized", "posted"}));
  EXPECT_FALSE(queue.IsQueued(posted));
  // One for the first post, one for the hand-over and one for the post made during the run; the
  // repeated post adds none.
  EXPECT_EQ(queue.notified.load(), 3);

  PostedWork failing([] { throw std::runtime_error("discarded"); });
  queue.Post(failing);
  EXPECT_NO_THROW(queue.RunWaiting());
  EXPECT_FALSE(queue.IsQueued(failing));
}

}  // namespace
}  // namespace taldrum
