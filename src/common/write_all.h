#pragma once
// Writing a whole buffer to a file descriptor.
#include <expected>
#include <string_view>

namespace marrowby_lib::common {

// Writes every byte of `bytes` to `fd`, going on after a short or an interrupted write; the error
// number of a write that failed.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace marrowby_lib::common
