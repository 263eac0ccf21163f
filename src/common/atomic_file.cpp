#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace marrowby_common {
namespace {

std::atomic<unsigned> g_temp_counter{0};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string temp_name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(),
                                            g_temp_counter.fetch_add(1));
  const std::filesystem::path temp = dir / temp_name;

  struct stat existing {};
  const bool has_existing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());

  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  };

  if (has_existing && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(last_os_error_text());
  if (auto written = write_all(fd, bytes); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(last_os_error_text());
  if (::close(fd) != 0) {
    std::string message = last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string message = last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace marrowby_common
