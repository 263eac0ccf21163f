// The bounded channel between the engine's threads.
#include "kestrow/files/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace kestrow {
namespace {

TEST(BoundedChannelTest, AFastProducerWaitsAndNothingIsLostOrReordered) {
  auto [tx, rx] = make_bounded_channel<int>(3);
  std::thread producer([sender = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(i));
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();  // its sender is gone with it
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannelTest, ClosingEitherEndReleasesTheOther) {
  {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::thread producer([&] { EXPECT_FALSE(tx.send(2)); });  // blocked until the receiver goes
    rx.close();
    producer.join();
    EXPECT_FALSE(tx.send(3));
  }
  {
    auto [tx, rx] = make_bounded_channel<int>(2);
    Sender<int> second = tx;
    ASSERT_TRUE(tx.send(7));
    tx.close();
    EXPECT_EQ(rx.recv(), 7);
    std::thread closer([&] { second.close(); });
    EXPECT_EQ(rx.recv(), std::nullopt);  // once the last sender is gone
    closer.join();
  }
}

// Runs of every length up to and past the capacity, from several senders to several receivers
// taking runs of different lengths: each message arrives once, each receiver sees every sender's
// messages in the order they were sent, and no take exceeds the capacity.
TEST(BoundedChannelTest, RunsFromManySendersReachManyReceiversOnceAndInOrder) {
  constexpr size_t kCapacity = 8;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(kCapacity);
  std::vector<std::thread> senders;
  for (int id = 0; id < kSenders; ++id) {
    senders.emplace_back([sender = tx, id]() mutable {
      std::vector<std::pair<int, int>> run;
      size_t run_length = 1;
      for (int i = 0; i < kPerSender;) {
        if (id == 0) {  // one sender hands over one message at a time
          ASSERT_TRUE(sender.send({id, i++}));
          continue;
        }
        for (size_t k = 0; k < run_length && i < kPerSender; ++k) run.emplace_back(id, i++);
        ASSERT_TRUE(sender.send_all(run));
        ASSERT_TRUE(run.empty());
        run_length = run_length % (2 * kCapacity + 3) + 1;
      }
    });
  }
  tx.close();
  struct Seen {
    std::vector<std::pair<int, int>> messages;
    size_t largest_take = 0;
  };
  std::vector<Seen> seen(3);
  std::vector<std::thread> receivers;
  for (size_t r = 0; r < seen.size(); ++r) {
    receivers.emplace_back([receiver = rx, &mine = seen[r], r]() mutable {
      std::vector<std::pair<int, int>> taken;
      for (;;) {
        if (r == 0) {  // one receiver takes one message at a time
          auto message = receiver.recv();
          if (!message) return;
          mine.messages.push_back(*message);
          continue;
        }
        taken.clear();
        const size_t n = receiver.recv_many(taken, r == 1 ? 5 : 100);
        if (n == 0) return;
        EXPECT_EQ(n, taken.size());
        mine.largest_take = std::max(mine.largest_take, n);
        mine.messages.insert(mine.messages.end(), taken.begin(), taken.end());
      }
    });
  }
  rx.close();
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();

  std::map<int, std::vector<int>> all;
  for (const Seen& mine : seen) {
    EXPECT_LE(mine.largest_take, kCapacity);
    std::map<int, int> last;
    for (const auto& [id, i] : mine.messages) {
      if (last.contains(id)) {
        EXPECT_LT(last[id], i) << "sender " << id;
      }
      last[id] = i;
      all[id].push_back(i);
    }
  }
  EXPECT_LE(seen[1].largest_take, 5u);
  std::vector<int> expected(kPerSender);
  std::iota(expected.begin(), expected.end(), 0);
  ASSERT_EQ(all.size(), size_t{kSenders});
  for (auto& [id, numbers] : all) {
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, expected) << "sender " << id;
  }
}

// Receivers that found the queue empty and went to sleep are woken by the next message however it
// comes. The sender hands over one message or a short run (some longer than the capacity) and waits
// until all of it is taken before the next, after a varying pause, so that each hand-over meets the
// receivers at another point of their way to sleep. A lost wake-up leaves the sender waiting for
// good: its wait is bounded only as a guard, and closing the channel then lets everyone go.
TEST(BoundedChannelTest, EveryHandOverWakesASleepingReceiver) {
  constexpr size_t kReceivers = 3;
  constexpr int kRounds = 3000;
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::mutex lock;
  std::condition_variable progress;
  int taken_total = 0;
  std::vector<std::vector<int>> seen(kReceivers);
  std::vector<std::thread> receivers;
  for (size_t r = 0; r < kReceivers; ++r) {
    receivers.emplace_back(
        [receiver = rx, &mine = seen[r], &lock, &progress, &taken_total, r]() mutable {
          std::vector<int> taken;
          for (;;) {
            taken.clear();
            if (r == 0) {
              auto message = receiver.recv();
              if (!message) return;
              taken.push_back(*message);
            } else if (receiver.recv_many(taken, r == 1 ? 1 : 8) == 0) {
              return;
            }
            mine.insert(mine.end(), taken.begin(), taken.end());
            {
              std::lock_guard guard(lock);
              taken_total += static_cast<int>(taken.size());
            }
            progress.notify_all();
          }
        });
  }
  rx.close();

  uint32_t random = 12345;
  int sent = 0;
  bool all_taken = true;
  std::vector<int> run;
  for (int round = 0; round < kRounds && all_taken; ++round) {
    random = random * 1103515245u + 12345u;
    for (uint32_t pause = (random >> 16) % 64; pause > 0; --pause) std::this_thread::yield();
    const int length = 1 + round % 6;
    bool delivered;
    if (length == 1) {
      delivered = tx.send(sent++);
    } else {
      for (int i = 0; i < length; ++i) run.push_back(sent++);
      delivered = tx.send_all(run);
    }
    EXPECT_TRUE(delivered);
    std::unique_lock guard(lock);
    all_taken =
        progress.wait_for(guard, std::chrono::seconds(30), [&] { return taken_total == sent; });
  }
  tx.close();  // wakes the receivers asleep on the empty queue
  for (auto& t : receivers) t.join();
  ASSERT_TRUE(all_taken) << "a message stayed queued with every receiver asleep (" << taken_total
                         << " of " << sent << " taken)";

  std::vector<int> all;
  for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(static_cast<size_t>(sent));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

// A run longer than the room left goes in piece by piece, each piece no larger than the room.
TEST(BoundedChannelTest, ARunLongerThanTheCapacityNeverOverfillsTheQueue) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::thread producer([sender = std::move(tx)]() mutable {
    std::vector<int> run(50);
    std::iota(run.begin(), run.end(), 0);
    ASSERT_TRUE(sender.send_all(run));
  });
  std::vector<int> got;
  std::vector<int> taken;
  while (true) {
    taken.clear();
    const size_t n = rx.recv_many(taken, 1000);
    if (n == 0) break;
    EXPECT_LE(n, 4u);
    got.insert(got.end(), taken.begin(), taken.end());
  }
  producer.join();
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

// A short run spreads over the receivers instead of going whole to the first that wakes.
TEST(BoundedChannelTest, AReceiverTakesItsShareOfAShortRun) {
  struct Case {
    size_t receivers;
    size_t run;
    size_t first_take;
  };
  const Case cases[] = {{1, 3, 3}, {3, 3, 1}, {3, 7, 3}, {2, 64, 32}, {4, 500, 100}};
  for (const Case& c : cases) {
    auto [tx, rx] = make_bounded_channel<int>(1000);
    std::vector<Receiver<int>> others(c.receivers - 1, rx);
    std::vector<int> run(c.run, 7);
    ASSERT_TRUE(tx.send_all(run));
    std::vector<int> taken;
    EXPECT_EQ(rx.recv_many(taken, 100), c.first_take) << c.receivers << " receivers, " << c.run;
    // What the first left is there for the others.
    size_t rest = 0;
    for (auto& other : others) rest += other.recv_many(taken, 1000);
    while (rest + c.first_take < c.run) rest += rx.recv_many(taken, 1000);
    EXPECT_EQ(taken.size(), c.run);
  }
}

// Every way of waiting ends when the other side goes: a receiver in recv_many gets 0 once the
// last sender closes, a sender blocked in send_all gets false once the last receiver closes and
// keeps nothing of its run.
TEST(BoundedChannelTest, ClosingReleasesBatchedWaits) {
  {
    auto [tx, rx] = make_bounded_channel<int>(2);
    std::vector<int> taken;
    std::thread closer([sender = std::move(tx)]() mutable { sender.close(); });
    EXPECT_EQ(rx.recv_many(taken, 10), 0u);
    EXPECT_TRUE(taken.empty());
    closer.join();
  }
  {
    auto [tx, rx] = make_bounded_channel<int>(2);
    std::vector<int> run{1, 2, 3, 4, 5};
    std::thread producer([&] { EXPECT_FALSE(tx.send_all(run)); });
    std::vector<int> taken;
    // Take one message so that the sender surely queued the first piece, then leave.
    ASSERT_EQ(rx.recv_many(taken, 1), 1u);
    EXPECT_EQ(taken, std::vector<int>{1});
    rx.close();
    producer.join();
    EXPECT_TRUE(run.empty());
    std::vector<int> more{6};
    EXPECT_FALSE(tx.send_all(more));
  }
}

}  // namespace
}  // namespace kestrow
