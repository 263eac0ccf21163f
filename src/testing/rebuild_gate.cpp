#include "testing/rebuild_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace marrowby_lib::testing {

RebuildGate::RebuildGate(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}

void RebuildGate::pass() {
  if (passed_) return;
  passed_ = true;
  if (fifo_.empty()) return;
  const char* path = fifo_.c_str();
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // Opening for reading waits for the test to open the writing end; reading then waits until it
  // closes that end (end of file), whatever it writes meanwhile.
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

}  // namespace marrowby_lib::testing
