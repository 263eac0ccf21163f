// Worker threads owned by a WorkerGroup: ended ones are joined by the next start, and the group's
// end waits for every one still running.
#include "common/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/fixtures.h"

namespace {

TEST(WorkerGroup, EveryWorkerRunsAndTheGroupWaitsForTheRunningOnes) {
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  std::atomic<bool> slow_done{false};
  {
    marrowby_lib::common::WorkerGroup group;
    for (int i = 0; i < 20; ++i) group.start([&] { ++ran; });
    ASSERT_TRUE(marrowby_lib::testing::eventually([&] { return ran == 20; }));
    group.start([&] { ++ran; });  // joins the twenty that ended
    group.start([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow_done = true;
    });
    release = true;
  }
  // The group's end joined the slow worker: it had finished before the group was gone.
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(ran, 21);
}

}  // namespace
