#pragma once
// What the command queue's tests share: a gate that holds a thread of the work under test, and the
// queue's replies by the label the test gives each call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "marrowby_json/json.h"
#include "testing/fixtures.h"

namespace marrowby_lib::commands::testing {

// A point where a thread of the work under test stops, once armed, until the test lets it go on.
class Gate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    reached_ = false;
  }
  // Called by the held thread: stops there while armed.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, marrowby_lib::testing::kLastGuard, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool reached_ = false;
};

// The replies of the queue by a label the test gives each call, in the order they came: the
// reply's compact JSON, or "error: " and its message.
class Replies {
 public:
  std::function<void(Reply)> to(std::string label) {
    return [this, label = std::move(label)](Reply r) {
      std::lock_guard lock(mutex_);
      order_.push_back(label);
      text_[label] = r ? marrowby_json::dump_compact(*r) : "error: " + r.error();
      cv_.notify_all();
    };
  }
  bool wait_for(const std::vector<std::string>& labels) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, marrowby_lib::testing::kLastGuard, [&] {
      for (const auto& l : labels)
        if (!text_.contains(l)) return false;
      return true;
    });
  }
  // The reply once it has come; "(no reply)" when it never did.
  std::string reply(const std::string& label) {
    wait_for({label});
    return (*this)[label];
  }
  // The reply so far, or "(no reply)".
  std::string operator[](const std::string& label) {
    std::lock_guard lock(mutex_);
    return text_.contains(label) ? text_[label] : "(no reply)";
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> text_;
};

}  // namespace marrowby_lib::commands::testing
