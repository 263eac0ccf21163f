#pragma once
// The page callbacks the shell runs (events, shortcuts), delivered one script evaluation at a
// time: what is queued while one evaluation runs goes into the next, in order, a bounded number a
// script. However fast long work reports progress, at most one evaluation is under way and the
// queue holds only what the page has not yet been sent.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace marrowby_lib::shell::gtk {

class PageCalls {
 public:
  // At most this many callbacks, and about this much script text, go into one script.
  static constexpr size_t kMaxCallsPerScript = 256;
  static constexpr size_t kMaxScriptBytes = 1 << 20;

  // Queues a run of the page's callback `handler` with `data`.
  void push(int64_t handler, const nlohmann::json& data);
  // The script that runs the next queued callbacks, when some are queued and no script is under
  // way; it is then under way until `finished`.
  std::optional<std::string> take();
  // The script under way has ended.
  void finished() { running_ = false; }
  // A new document (or none): nothing queued or under way reaches it.
  void clear();

  size_t queued() const { return queued_.size(); }
  bool running() const { return running_; }

 private:
  std::deque<std::string> queued_;  // each `[handler,data]` as script text
  bool running_ = false;
};

}  // namespace marrowby_lib::shell::gtk
