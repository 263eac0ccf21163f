/*
 * Creates the process-wide system clock on first use; the static's initialisation is thread-safe.
 */
#include "common/clock.h"

namespace marrowby_lib::common {

const std::shared_ptr<const Clock>& shared_system_clock() {
  static const std::shared_ptr<const Clock> c = std::make_shared<const SystemClock>();
  return c;
}

}  // namespace marrowby_lib::common
