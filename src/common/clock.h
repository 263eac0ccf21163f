#pragma once
// The wall clock as a service handed to what reads it, so that time stamps, ids and file names
// derived from the current time can be tested with a fixed time.
#include <chrono>
#include <memory>

namespace marrowby_lib::common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }
  void set(std::chrono::system_clock::time_point t) { t_ = t; }

 private:
  std::chrono::system_clock::time_point t_;
};

// The one system clock of the process, for whatever is given no other clock.
const std::shared_ptr<const Clock>& shared_system_clock();

}  // namespace marrowby_lib::common
