/*
 * Reads a regular file into a string, at most `limit` bytes of it; a longer file is cut there
 * without an error. The type is checked on the open descriptor, so the file examined is the file
 * read.
 */
#include "documents/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace marrowby_lib::documents {

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& p,
                                                      size_t limit) {
  auto fail = [](int err) {
    return std::unexpected(
        ReadError{marrowby_common::os_error_text(err), err == ENOENT || err == ENOTDIR});
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    // The last request shrinks to what the limit leaves: for 70000 a full 65536 may be followed by
    // at most 4464.
    const size_t want = std::min(sizeof buf, limit - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace marrowby_lib::documents
