// A bounded multi-producer, multi-consumer channel between threads.
//
// `make_bounded_channel<T>(capacity)` gives the two ends; both can be copied, and each message goes
// to exactly one receiver. `send` blocks while `capacity` messages are waiting and fails (returning
// false) once every receiver is gone; `recv` blocks until a message arrives and returns none once
// every sender is gone and the queue is empty. Dropping the last end of a side closes that side and
// wakes the other.
//
// A receiver that finds the queue empty watches it for a few microseconds before it sleeps: a
// sender feeding several fast receivers then hands most messages over without waking a sleeping
// thread for each one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kestrow_common/assert.h"

namespace kestrow {

namespace channel_detail {
template <typename T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  // The queue's length, readable without the lock (written under it); on a cache line of its own,
  // so that receivers watching it do not contend with the sender's work on the queue.
  alignas(64) std::atomic<size_t> queued{0};
  alignas(64) char after_queued = 0;
  size_t capacity;
  size_t senders = 1;
  size_t receivers = 1;
  bool receiver_alive = true;
};
}  // namespace channel_detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace channel_detail {
// The state handle both ends hold; moving an end closes what the target held first.
template <typename T, typename End>
class EndBase {
 protected:
  EndBase() = default;
  explicit EndBase(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}
  EndBase(EndBase&& o) noexcept : state_(std::move(o.state_)) {}
  EndBase& operator=(EndBase&& o) noexcept {
    if (this != &o) {
      static_cast<End*>(this)->close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~EndBase() = default;
  std::shared_ptr<State<T>> state_;
};
}  // namespace channel_detail
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity);

template <typename T>
class Sender : channel_detail::EndBase<T, Sender<T>> {
  using Base = channel_detail::EndBase<T, Sender<T>>;
  using Base::state_;

 public:
  Sender() = default;
  Sender(const Sender& o) : Base(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() { close(); }

  // Waits for room, then queues the message; false (message dropped) when the receiver is gone.
  bool send(T message) {
    KESTROW_ASSERT(state_ != nullptr, "send on a closed channel sender");
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(
        lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  bool is_open() const { return state_ != nullptr; }

  // Drops this end; the receiver sees the end of the stream once every sender is closed.
  void close() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  friend Base;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : Base(std::move(s)) {}
};

template <typename T>
class Receiver : channel_detail::EndBase<T, Receiver<T>> {
  using Base = channel_detail::EndBase<T, Receiver<T>>;
  using Base::state_;

 public:
  Receiver() = default;
  Receiver(const Receiver& o) : Base(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() { close(); }

  // The next message; none once all senders are gone and nothing is queued.
  std::optional<T> recv() {
    KESTROW_ASSERT(state_ != nullptr, "recv on a closed channel receiver");
    for (int look = 0; look < kLooksBeforeSleeping; ++look) {
      if (state_->queued.load(std::memory_order_acquire) != 0) break;
      std::this_thread::yield();
    }
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    lock.unlock();
    state_->not_full.notify_one();
    return message;
  }

  // Drops this end; the last receiver also drops the queued messages, and blocked and later sends
  // fail.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) {
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        state_->queued.store(0, std::memory_order_release);
      }
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  // How often an empty queue is looked at again (yielding in between) before the receiver sleeps.
  static constexpr int kLooksBeforeSleeping = 64;

  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  friend Base;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : Base(std::move(s)) {}
};

// A channel holding at most `capacity` (at least 1) waiting messages.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrow
