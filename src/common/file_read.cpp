/*
 * Opens the path once, checks the type on the open descriptor rather than on the path, then reads
 * in chunks until the end of the file or the limit.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace marrowby_lib::common {

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& p,
                                                      size_t limit) {
  auto fail = [](int err) {
    // ENOTDIR counts as missing too: a path that runs through a regular file names nothing.
    return std::unexpected(ReadError{os_error_text(err), err == ENOENT || err == ENOTDIR});
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    // The limit cuts the content short without an error: at 100'000, a full first read of 65'536
    // leaves 34'464 to ask for.
    const size_t want = std::min(sizeof buf, limit - bytes.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace marrowby_lib::common
