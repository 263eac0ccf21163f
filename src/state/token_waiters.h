#pragma once
// Sign-in token hand-over between a cloud transcription job and the page: the job registers a
// request number and waits; the page's "clerk_token_response" command delivers the token for that
// number. Both sides hold the mutex only to insert, remove or send; the job waits on its reply
// without it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/one_shot.h"
#include "state/mutex.h"

namespace marrowby_lib::state {

// The reply channel of one waiting job.
using TokenReply = marrowby_lib::common::OneShot<std::string>;

class TokenWaiters {
 public:
  void insert(uint64_t nonce, std::shared_ptr<TokenReply> reply) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    waiting_[nonce] = std::move(reply);
  }
  // Takes the entry out; none when nobody waits (any more) for that number.
  std::shared_ptr<TokenReply> take(uint64_t nonce) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = waiting_.find(nonce);
    if (it == waiting_.end()) return nullptr;
    auto reply = std::move(it->second);
    waiting_.erase(it);
    return reply;
  }
  // Hands `token` to the job waiting for that number and takes its entry out; nothing when none
  // waits.
  void answer(uint64_t nonce, std::string token) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = waiting_.find(nonce);
    if (it == waiting_.end()) return;
    it->second->send(std::move(token));
    waiting_.erase(it);
  }
  size_t size() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return waiting_.size();
  }

 private:
  // Taken alone: nothing else is locked under it but the reply channel's own.
  Mutex mutex_;
  std::map<uint64_t, std::shared_ptr<TokenReply>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace marrowby_lib::state
