#pragma once
// The one whole-file reader: reads a regular file that never blocks on something that is not one
// (a FIFO, a device), and tells a missing file from one that cannot be read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace marrowby_lib::common {

struct ReadError {
  std::string message;   // the file system's text ("Permission denied (os error 13)")
  bool missing = false;  // nothing at the path (or a dangling link)
};

// At most `limit` bytes of the file. A folder fails with the "Is a directory" text, a FIFO, socket
// or device with the "Invalid argument" text, without ever waiting for a writer.
std::expected<std::string, ReadError> read_whole_file(
    const std::filesystem::path& p, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace marrowby_lib::common
