#pragma once
// Sign-in token hand-over between a cloud transcription job and the page: the job registers a request
// number and waits; the page's "clerk_token_response" command delivers the token for that number.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace marrowby_lib::transcription {

// One-shot reply channel: the first send wins, later sends are dropped.
class TokenReply {
 public:
  void send(std::string token) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(token);
    cv_.notify_all();
  }
  template <class Rep, class Period>
  std::optional<std::string> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

struct TokenWaiters {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<TokenReply>> waiting;
};

}  // namespace marrowby_lib::transcription
