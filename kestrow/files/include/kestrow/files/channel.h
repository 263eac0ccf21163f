// A bounded multi-producer, multi-consumer channel between threads.
//
// `make_bounded_channel<T>(capacity)` gives the two ends; both can be copied, and each message goes
// to exactly one receiver. `send` blocks while `capacity` messages are waiting and fails (returning
// false) once every receiver is gone; `recv` blocks until a message arrives and returns none once
// every sender is gone and the queue is empty. Dropping the last end of a side closes that side and
// wakes the other.
//
// `send_all` and `recv_many` move a run of messages under one lock: a producer of many small
// messages then pays for the lock and the wake-up once a run instead of once a message. The bound
// holds for every message on its own (a run larger than the room left is queued piece by piece),
// and the messages of one sender arrive in the order it sent them. A receiver takes no more than
// its share of what is queued when messages arrive (the queue length over the number of receivers,
// at least one), so that a short run still spreads over several receivers.
//
// A sender that finds the queue full sleeps until the receivers have taken it down to half of the
// capacity, so that a producer faster than its receivers is woken once every half queue, not once
// a message. A receiver that finds the queue empty watches it for a few microseconds before it
// sleeps: a sender feeding several fast receivers then hands most messages over without waking a
// sleeping thread for each one.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kestrow_common/assert.h"

namespace kestrow {

namespace files::channel_detail {
template <typename T>
struct State {
  explicit State(size_t cap) : capacity(cap), resume_level(cap / 2) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  // The queue's length, readable without the lock (written under it); on a cache line of its own,
  // so that receivers watching it do not contend with the sender's work on the queue.
  alignas(64) std::atomic<size_t> queued{0};
  alignas(64) char after_queued = 0;
  size_t capacity;
  // A full queue lets its blocked senders go on once it is down to this length.
  size_t resume_level;
  size_t senders = 1;
  size_t receivers = 1;
  bool receiver_alive = true;
  // What one recv_many takes at most: set whenever messages arrive.
  size_t share = 1;

  // Under the lock: publishes the queue's new length after senders added to it.
  void arrived() {
    const size_t len = queue.size();
    queued.store(len, std::memory_order_release);
    share = receivers == 0 ? len : (len + receivers - 1) / receivers;
  }
  // Under the lock: publishes the queue's new length after receivers took messages from a queue of
  // `before`; true when blocked senders must be woken (the length fell to the resume level).
  bool taken(size_t before) {
    const size_t after = queue.size();
    queued.store(after, std::memory_order_release);
    return before > resume_level && after <= resume_level;
  }
  // Under the lock: waits until the queue has room or every receiver is gone; false in the latter
  // case. A full queue is waited on until it is down to the resume level.
  bool wait_for_room(std::unique_lock<std::mutex>& lock) {
    if (receiver_alive && queue.size() >= capacity) {
      not_full.wait(lock, [&] { return !receiver_alive || queue.size() <= resume_level; });
    }
    return receiver_alive;
  }
};
}  // namespace files::channel_detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace files::channel_detail {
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
}  // namespace files::channel_detail
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity);

template <typename T>
class Sender : files::channel_detail::EndBase<T, Sender<T>> {
  using Base = files::channel_detail::EndBase<T, Sender<T>>;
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
    if (!state_->wait_for_room(lock)) return false;
    state_->queue.push_back(std::move(message));
    state_->arrived();
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Sends every message of `messages` in order, waiting for room as often as needed, and leaves
  // `messages` empty (its storage kept for reuse). False when the receiver is gone: the messages
  // not queued by then are dropped.
  bool send_all(std::vector<T>& messages) {
    KESTROW_ASSERT(state_ != nullptr, "send on a closed channel sender");
    auto& s = *state_;
    size_t sent = 0;
    bool delivered = true;
    std::unique_lock lock(s.mutex);
    while (sent < messages.size()) {
      if (!s.wait_for_room(lock)) {
        delivered = false;
        break;
      }
      const size_t n = std::min(messages.size() - sent, s.capacity - s.queue.size());
      for (size_t i = 0; i < n; ++i) s.queue.push_back(std::move(messages[sent + i]));
      sent += n;
      s.arrived();
      // Receivers that sleep get to work before this sender waits for room again.
      lock.unlock();
      s.not_empty.notify_one();
      lock.lock();
    }
    lock.unlock();
    messages.clear();
    return delivered;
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
  explicit Sender(std::shared_ptr<files::channel_detail::State<T>> s) : Base(std::move(s)) {}
};

template <typename T>
class Receiver : files::channel_detail::EndBase<T, Receiver<T>> {
  using Base = files::channel_detail::EndBase<T, Receiver<T>>;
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
    watch_before_sleeping();
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
    if (s.queue.empty()) return std::nullopt;
    const size_t before = s.queue.size();
    T message = std::move(s.queue.front());
    s.queue.pop_front();
    const bool wake_senders = s.taken(before);
    const bool more = !s.queue.empty();
    lock.unlock();
    wake_after_taking(wake_senders, more);
    return message;
  }

  // Waits like recv, then appends up to `max` (at least 1) of the queued messages to `out`, oldest
  // first, and no more than its share; how many it appended, 0 once all senders are gone and
  // nothing is queued.
  size_t recv_many(std::vector<T>& out, size_t max) {
    KESTROW_ASSERT(state_ != nullptr, "recv on a closed channel receiver");
    watch_before_sleeping();
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
    const size_t before = s.queue.size();
    const size_t n = std::min({before, max == 0 ? 1 : max, std::max<size_t>(s.share, 1)});
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    if (n == 0) return 0;
    const bool wake_senders = s.taken(before);
    const bool more = !s.queue.empty();
    lock.unlock();
    wake_after_taking(wake_senders, more);
    return n;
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

  void watch_before_sleeping() const {
    for (int look = 0; look < kLooksBeforeSleeping; ++look) {
      if (state_->queued.load(std::memory_order_acquire) != 0) return;
      std::this_thread::yield();
    }
  }
  // After taking messages: blocked senders go on once the queue is down to the resume level, and
  // what a receiver left behind wakes the next one (a sender wakes one receiver for each run).
  void wake_after_taking(bool wake_senders, bool more) {
    if (wake_senders) state_->not_full.notify_all();
    if (more) state_->not_empty.notify_one();
  }

  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  friend Base;
  explicit Receiver(std::shared_ptr<files::channel_detail::State<T>> s) : Base(std::move(s)) {}
};

// A channel holding at most `capacity` (at least 1) waiting messages.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
  auto state = std::make_shared<files::channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrow
