// What every main-thread queue must do, whatever loop drives it: a test the event loops share.
#ifndef TALDRUM_TESTING_MAIN_THREAD_CONFORMANCE_H_
#define TALDRUM_TESTING_MAIN_THREAD_CONFORMANCE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/main_thread.h"
#include "testing/test_util.h"

namespace taldrum::testing {

/// Two workers hand over 2000 pieces of work each: every piece runs on the calling (main) thread,
/// each worker's in order. `pump(done)` runs the queue's own loop until done() holds.
inline void ExpectHandOversRunOnTheMainThreadInOrder(
    MainThreadQueue& queue, const std::function<bool(const std::function<bool()>&)>& pump) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<int> seen[2];
  std::atomic<int> off_main{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        Synchronize(queue, [&, w, i] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          seen[w].push_back(i);
        });
      }
      ++finished;
    });
  }
  EXPECT_TRUE(pump([&] { return finished == 2; }));
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(off_main, 0);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
}

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_MAIN_THREAD_CONFORMANCE_H_
