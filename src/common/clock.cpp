#include "common/clock.h"

#include <atomic>

namespace marrowby_common {
namespace {

std::shared_ptr<const Clock> system_clock_instance() {
  static const auto c = std::make_shared<const SystemClock>();
  return c;
}

std::atomic<std::shared_ptr<const Clock>>& current() {
  static std::atomic<std::shared_ptr<const Clock>> c{system_clock_instance()};
  return c;
}

}  // namespace

const Clock& clock() {
  // The installed clock lives at least as long as this thread-local keeps it.
  thread_local std::shared_ptr<const Clock> held;
  held = current().load();
  return *held;
}

void set_clock_for_testing(std::shared_ptr<const Clock> c) {
  current().store(c ? std::move(c) : system_clock_instance());
}

}  // namespace marrowby_common
