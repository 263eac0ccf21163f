/*
 * Exercises the executor's map, the thread pool under it, the inventory of live objects and the
 * future results. The map tests compare running in sequence with running on a pool, for order,
 * errors and exceptions. The others follow lifetimes: a pool thread that outlives a failing job,
 * an entry that dies with its last handle, and a future whose sender goes away unsent.
 */
#include "kestrow/files/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "kestrow/files/future_result.h"
#include "kestrow/files/inventory.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/logging.h"

namespace kestrow {
namespace {

Executor pool(size_t n) {
  auto e = Executor::multi_thread(n, "kestrow-warm-");
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

TEST(ExecutorTest, EmptyInputsGiveEmptyResults) {
  // Squares nothing here: map must return a successful, empty vector rather than an error, and the
  // checks dereference the result directly.
  auto square = [](int x) -> Result<int> { return x * x; };
  EXPECT_TRUE(Executor::single_thread().map(square, std::vector<int>{})->empty());
  EXPECT_TRUE(pool(2).map(square, std::vector<int>{})->empty());
}

TEST(ExecutorTest, SingleThreadStopsAtFirstError) {
  // Records the calls, not just the outcome: 3 and 4 must not be tried after 2 fails.
  std::vector<int> seen;
  auto f = [&](int x) -> Result<int> {
    seen.push_back(x);
    if (x == 2) return std::unexpected(KestrowError::invalid_argument("two"));
    return x;
  };
  auto r = Executor::single_thread().map(f, std::vector<int>{1, 2, 3, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "two");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(ExecutorTest, PoolKeepsItemOrderAndNamesItsThreads) {
  // The function runs on several threads at once, so the set of names needs a lock.
  std::mutex m;
  std::set<std::string> names;
  // Item 0 sleeps 40 ms and item 7 only 5 ms, so results gathered in order of completion would
  // come out wrong.
  auto f = [&](int x) -> Result<int> {
    // Later items finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (8 - x)));
    // Linux thread names hold 15 bytes and a terminating null. The 13 bytes of "kestrow-warm-"
    // fit, so the prefix can be compared whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard l(m);
    names.insert(name);
    return x * 10;
  };
  auto r = pool(3).map(f, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70}));
  bool pool_thread_seen = false;
  for (const auto& n : names) {
    if (n.starts_with("kestrow-warm-")) pool_thread_seen = true;
  }
  EXPECT_TRUE(pool_thread_seen);
}

TEST(ExecutorTest, PoolReturnsAnErrorAndReRaisesAbnormalEnds) {
  auto failing = [](int x) -> Result<int> {
    if (x == 3) return std::unexpected(KestrowError::internal_error("three"));
    return x;
  };
  // One failing item makes the whole map an error; the values of the other items are not returned.
  auto r = pool(2).map(failing, std::vector<int>{1, 2, 3, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "three");

  // The jobs refer to this local, so map must not throw while one of them is still running. The
  // sleep in each surviving job would expose an early exit.
  std::atomic<int> finished{0};
  auto asserting = [&](int x) -> Result<int> {
    KESTROW_ASSERT(x != 1, "job broke");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished++;
    return x;
  };
  Executor e = pool(2);
  try {
    (void)e.map(asserting, std::vector<int>{0, 1, 2, 3});
    // Reached only if map returns normally. The exception has to cross from the pool thread to the
    // caller with its type and text intact.
    FAIL() << "the failing job must be raised again";
  } catch (const AssertionFailure& a) {
    EXPECT_STREQ(a.what(), "job broke");
  }
  // Items 0, 2 and 3; item 1 breaks before it can count.
  EXPECT_EQ(finished.load(), 3);  // every other job ran to its end first
}

TEST(ThreadPoolTest, ASpawnedJobThatEndsAbnormallyIsLoggedAndThePoolServesOn) {
  kestrow_common::logging::LogCapture logs;
  // One thread: the jobs run in queue order, so once the last has run the others have ended.
  auto pool = ThreadPool::create(1, "kestrow-spawn-test-");
  ASSERT_TRUE(pool.has_value()) << pool.error();
  pool.value()->spawn([] { KESTROW_ASSERT(false, "job broke"); });
  // An int carries no message, so its log line stops after "failed", where the assertion's line
  // adds the cause.
  pool.value()->spawn([] { throw 7; });
  std::promise<std::pair<std::string, std::string>> names;
  pool.value()->spawn([&names] {
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    names.set_value({current_thread_name(), os_name});
  });
  auto future = names.get_future();
  // Bounded, so that a pool whose only thread died with a job fails the test instead of hanging
  // it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The full name is kept for the logs while the OS keeps its first 15 bytes.
  EXPECT_EQ(future.get(),
            std::make_pair(std::string("kestrow-spawn-test-0"), std::string("kestrow-spawn-t")));
  EXPECT_EQ(logs.count(spdlog::level::err, "Job of thread kestrow-spawn-test-0 failed: job broke"),
            1u);
  // The count is of whole messages: as a substring this text would also match the line with the
  // cause and give 2.
  EXPECT_EQ(logs.count(spdlog::level::err, "Job of thread kestrow-spawn-test-0 failed"), 1u);
  pool.value().reset();
}

TEST(InventoryTest, TracksLiveObjects) {
  Inventory<int> inv;
  auto a = inv.track(1);
  std::optional<TrackedObject<int>> b = inv.track(2);
  std::optional<TrackedObject<int>> c = inv.track(3);
  EXPECT_EQ(inv.list().size(), 3u);
  b.reset();
  c.reset();
  auto alive = inv.list();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(*alive[0], 1);
  // Both a and alive[0] are handles to the same object, and the count is of objects, not handles.
  EXPECT_EQ(inv.lock_items()->count, 1u);
  // Handles from list() keep objects alive too; without this the count would stay 1 after a is
  // gone.
  alive.clear();
  { auto dropped = std::move(a); }
  EXPECT_EQ(inv.lock_items()->count, 0u);
  EXPECT_TRUE(inv.list().empty());
  // lock_items with count 0 removes every dead entry.
  EXPECT_TRUE(inv.lock_items()->entries.empty());
}

// With 4 live objects, 5 entries are below the limit of 8 and stay. With 2 live the limit is 4, so
// the same 5 entries are compacted.
TEST(InventoryTest, CompactsOnlyAtTwiceTheLiveCount) {
  Inventory<int> inv;
  std::vector<TrackedObject<int>> keep;
  for (int i = 0; i < 4; ++i) keep.push_back(inv.track(i));
  { auto dead = inv.track(99); }
  // 5 entries, 4 live: kept as they are.
  EXPECT_EQ(inv.lock_items()->entries.size(), 5u);
  keep.erase(keep.begin() + 2, keep.end());
  // 5 entries, 2 live: compacted down to the live ones.
  EXPECT_EQ(inv.lock_items()->entries.size(), 2u);
  // The inventory outlives its handle while a tracked object lives.
  std::optional<Inventory<std::string>> short_lived{std::in_place};
  auto t = short_lived->track("x");
  short_lived.reset();
  EXPECT_EQ(*t, "x");
}

TEST(FutureResultTest, Outcomes) {
  EXPECT_EQ(
      FutureResult<uint64_t>::from_error(KestrowError::schema_error("s")).wait().error().text(),
      "s");

  // The text given to create is the error for a sender lost unsent; a value that is sent leaves it
  // unused.
  auto [ok, ok_sender] = FutureResult<uint64_t>::create("never");
  std::thread([s = std::move(ok_sender)]() mutable { s.send(uint64_t{42}); }).join();
  EXPECT_EQ(*std::move(ok).wait(), 42u);

  auto [gone, gone_sender] = FutureResult<void>::create("One of the callback panicked.");
  // The sender is destroyed with the thread's closure, and join makes sure that has happened
  // before the wait.
  std::thread([s = std::move(gone_sender)]() mutable { (void)s; }).join();
  auto r = std::move(gone).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KestrowError::Kind::SystemError);
  EXPECT_EQ(r.error().text(), "One of the callback panicked.");

  auto [err, err_sender] = FutureResult<void>::create("x");
  // An error that was sent takes precedence over the fallback text "x".
  err_sender.send(std::unexpected(KestrowError::internal_error("producer")));
  EXPECT_EQ(std::move(err).wait().error().text(), "producer");
}

}  // namespace
}  // namespace kestrow
