#pragma once
// Sign-in token hand-over between a cloud transcription job and the page: the job registers a
// request number and waits; the page's "clerk_token_response" command delivers the token for that
// number. Both sides hold the mutex only to insert, remove or send; the job waits on its reply
// without it.
#include <chrono>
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

  void insert(uint64_t nonce, std::shared_ptr<TokenReply> reply) {
    std::lock_guard lock(mutex);
    waiting[nonce] = std::move(reply);
  }
  // Takes the entry out; none when nobody waits (any more) for that number.
  std::shared_ptr<TokenReply> take(uint64_t nonce) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(nonce);
    if (it == waiting.end()) return nullptr;
    auto reply = std::move(it->second);
    waiting.erase(it);
    return reply;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return waiting.size();
  }
};

}  // namespace marrowby_lib::transcription
