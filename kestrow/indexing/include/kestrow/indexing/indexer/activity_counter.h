// ActivityCounter: counts pieces of work in flight so that their owner can wait for the last one.
//
// `enter` hands out a Token; the work counts while the token (or any copy of it) lives, and
// `wait_idle` returns once no token is left. The counter's state is shared with the tokens, so a
// token may outlive the object that handed it out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrow::indexing::indexer {

class ActivityCounter {
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    size_t count = 0;
  };

 public:
  class Token {
   public:
    Token() = default;

   private:
    friend class ActivityCounter;
    struct Hold {
      explicit Hold(std::shared_ptr<State> s) : state(std::move(s)) {}
      ~Hold() {
        std::lock_guard lock(state->mutex);
        if (--state->count == 0) state->idle.notify_all();
      }
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      std::shared_ptr<State> state;
    };
    explicit Token(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<Hold> hold_;
  };

  ActivityCounter() : state_(std::make_shared<State>()) {}

  Token enter() const {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->count;
    }
    return Token(std::make_shared<Token::Hold>(state_));
  }
  void wait_idle() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->count == 0; });
  }
  size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrow::indexing::indexer
