#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace marrowby_lib::common {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace marrowby_lib::common
