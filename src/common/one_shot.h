#pragma once
// A one-shot reply channel between two threads: the first value sent is the reply, later sends are
// dropped; the sender may instead close the channel, which ends the receiver's wait at once with no
// value. The receiver waits with a time-out and holds no lock of the sender's while it waits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace marrowby_lib::common {

template <class T>
class OneShot {
 public:
  void send(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // The reply; none when the time ran out or the channel was closed without one.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || closed_; });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace marrowby_lib::common
