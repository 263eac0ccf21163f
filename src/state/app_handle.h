#pragma once
// What long-running work needs of the application to talk to the page: the event sink that carries
// events to every window and the sign-in token waiters. Cheap to copy, and it holds none of the
// shared state, so a worker thread can keep one without keeping the state alive. The window shell
// builds one; tests build one with a capturing sink.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "state/token_waiters.h"

namespace marrowby_lib::state {

class AppHandle {
 public:
  using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  explicit AppHandle(EventSink sink)
      : sink_(std::move(sink)), waiters_(std::make_shared<TokenWaiters>()) {}

  TokenWaiters& token_waiters() const { return *waiters_; }
  std::shared_ptr<TokenWaiters> shared_token_waiters() const { return waiters_; }

  // Emits to every window; callable from any thread. A failed emit is ignored.
  void emit(const std::string& event, const nlohmann::json& payload) const {
    if (sink_) sink_(event, payload);
  }

 private:
  EventSink sink_;
  std::shared_ptr<TokenWaiters> waiters_;
};

}  // namespace marrowby_lib::state
