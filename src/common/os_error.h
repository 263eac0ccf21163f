#pragma once
// The operating system's description of an error number, in the one form the whole program shows:
// "<strerror text> (os error <N>)".
#include <string>

namespace marrowby_lib::common {

std::string os_error_text(int errnum);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error_text();

}  // namespace marrowby_lib::common
