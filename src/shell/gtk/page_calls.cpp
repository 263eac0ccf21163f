/*
 * Payloads become script text in push(), so take() only joins finished pieces and can measure them
 * in bytes.
 */
#include "shell/gtk/page_calls.h"

#include <fmt/format.h>

#include "shell/gtk/page_text.h"

namespace marrowby_lib::shell::gtk {

void PageCalls::push(int64_t handler, const nlohmann::json& data) {
  queued_.push_back(fmt::format("[{},{}]", handler, js_literal(data)));
}

std::optional<std::string> PageCalls::take() {
  if (running_ || queued_.empty()) return std::nullopt;
  std::string calls;
  size_t count = 0;
  // The first call is exempt from the byte limit: one larger than kMaxScriptBytes goes out alone
  // instead of staying at the head for good.
  while (!queued_.empty() && count < kMaxCallsPerScript &&
         (count == 0 || calls.size() + queued_.front().size() <= kMaxScriptBytes)) {
    if (count > 0) calls += ',';
    calls += queued_.front();
    queued_.pop_front();
    ++count;
  }
  running_ = true;
  return fmt::format(
      "window.__MARROWBY_INTERNALS__&&window.__MARROWBY_INTERNALS__.runCallbacks([{}])", calls);
}

void PageCalls::clear() {
  queued_.clear();
  running_ = false;
}

}  // namespace marrowby_lib::shell::gtk
