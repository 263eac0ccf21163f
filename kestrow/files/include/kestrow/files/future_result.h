// FutureResult<T>: the waiting end of an operation run on another thread.
//
// `create(text)` gives the future and the sender the producer takes along. `wait()` blocks until
// the producer sends a value or an error; when the sender is dropped without sending, `wait()`
// returns SystemError carrying `text`. A future made from an error returns that error at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrow/files/error.h"

namespace kestrow {
namespace files::future_result_detail {
template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<T>> value;
  bool closed = false;
};
}  // namespace files::future_result_detail

// The sending end of a one-shot channel; sends at most once.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      channel_ = std::move(o.channel_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the outcome; false when already sent.
  bool send(Result<T> outcome) {
    if (!channel_) return false;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->value = std::move(outcome);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
    return true;
  }

 private:
  template <typename>
  friend class FutureResult;
  explicit OneshotSender(std::shared_ptr<files::future_result_detail::Channel<T>> c)
      : channel_(std::move(c)) {}
  void close() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
  }
  std::shared_ptr<files::future_result_detail::Channel<T>> channel_;
};

template <typename T>
class FutureResult {
 public:
  static FutureResult from_error(KestrowError error) { return FutureResult(std::move(error)); }

  static std::pair<FutureResult, OneshotSender<T>> create(const char* error_text) {
    auto channel = std::make_shared<files::future_result_detail::Channel<T>>();
    return {FutureResult(channel, error_text), OneshotSender<T>(channel)};
  }

  Result<T> wait() && {
    if (failed_) return std::unexpected(std::move(*failed_));
    std::unique_lock lock(channel_->mutex);
    channel_->cv.wait(lock, [&] { return channel_->closed; });
    if (channel_->value) return std::move(*channel_->value);
    return std::unexpected(KestrowError::system_error(error_text_));
  }

 private:
  explicit FutureResult(KestrowError e) : failed_(std::move(e)) {}
  FutureResult(std::shared_ptr<files::future_result_detail::Channel<T>> c, const char* text)
      : channel_(std::move(c)), error_text_(text) {}

  std::optional<KestrowError> failed_;
  std::shared_ptr<files::future_result_detail::Channel<T>> channel_;
  const char* error_text_ = "";
};

}  // namespace kestrow
