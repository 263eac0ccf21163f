#pragma once
// What a command sees of the running application: the shared state, the sign-in token waiters and the
// event sink that carries events to the page. The window shell builds one; tests build one with a
// capturing sink.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_state.h"
#include "transcription/token_waiters.h"

namespace marrowby_lib {

class AppHandle {
 public:
  using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  explicit AppHandle(EventSink sink)
      : sink_(std::move(sink)),
        state_(std::make_shared<AppState>()),
        waiters_(std::make_shared<transcription::TokenWaiters>()) {}

  AppState& state() { return *state_; }
  std::shared_ptr<AppState> shared_state() { return state_; }
  transcription::TokenWaiters& token_waiters() { return *waiters_; }
  std::shared_ptr<transcription::TokenWaiters> shared_token_waiters() { return waiters_; }

  // Emits to every window; callable from any thread. A failed emit is ignored.
  void emit(const std::string& event, const nlohmann::json& payload) const {
    if (sink_) sink_(event, payload);
  }

 private:
  EventSink sink_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<transcription::TokenWaiters> waiters_;
};

}  // namespace marrowby_lib
