#include "audio/session_audio.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/clock.h"
#include "common/os_error.h"

namespace marrowby_lib::audio {

namespace {

constexpr unsigned kMaxArchiveAttempts = 1000;

// rename() that fails with EEXIST instead of replacing the target.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // The file system cannot refuse to replace: look first (a narrow window, one writer per session).
  std::error_code ec;
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from.c_str(), to.c_str());
}

}  // namespace

std::string archive_file_name(std::chrono::system_clock::time_point t, unsigned attempt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  if (attempt == 0) return fmt::format("audio_{}.wav", stamp);
  return fmt::format("audio_{}_{}.wav", stamp, attempt);
}

std::expected<std::filesystem::path, std::string> archive_audio_file(
    const std::filesystem::path& file) {
  const auto now = marrowby_common::clock().now();
  const auto folder = file.parent_path();
  for (unsigned attempt = 0; attempt < kMaxArchiveAttempts; ++attempt) {
    const auto target = folder / archive_file_name(now, attempt);
    if (rename_no_replace(file, target) == 0) return target;
    if (errno != EEXIST) return std::unexpected(marrowby_common::last_os_error_text());
  }
  return std::unexpected(marrowby_common::os_error_text(EEXIST));
}

uint64_t elapsed_ms(uint64_t samples, uint64_t channels, uint64_t rate) {
  const uint64_t frames = samples / std::max<uint64_t>(channels, 1);
  uint64_t product;
  if (__builtin_mul_overflow(frames, uint64_t{1000}, &product)) {
    product = std::numeric_limits<uint64_t>::max();
  }
  return product / std::max<uint64_t>(rate, 1);
}


}  // namespace marrowby_lib::audio
