#pragma once
// Sign-in token hand-over between a cloud transcription job and the page: the job registers a
// request number and waits; the page's "clerk_token_response" command delivers the token for that
// number. Both sides hold the mutex only to insert, remove or send; the job waits on its reply
// without it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/one_shot.h"

namespace marrowby_lib::state {

// The reply channel of one waiting job.
using TokenReply = marrowby_lib::common::OneShot<std::string>;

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

}  // namespace marrowby_lib::state
