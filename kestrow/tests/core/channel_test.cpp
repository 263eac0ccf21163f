// The bounded channel between the engine's threads.
#include "kestrow/channel.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kestrow
