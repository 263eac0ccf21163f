/*
 * Sets a session's recording aside under a time-stamped name, puts it back, measures it, opens it
 * for reading and turns sample counts into milliseconds. The two moves use bare names relative to
 * a folder descriptor the caller holds open, while measuring and opening take a path and open that
 * folder themselves. Setting aside tries name after name until one is free; putting back
 * overwrites audio.wav, so it inspects what is there first.
 */
#include "audio/session_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/open_below.h"
#include "common/os_error.h"
#include "paths/paths.h"

namespace marrowby_lib::audio {

namespace {

// Attempt 0 is the plain name, so suffixes run from _1 to _999 before the search gives up with
// EEXIST.
constexpr unsigned kMaxArchiveAttempts = 1000;

// renameat() within `folder` that fails with EEXIST instead of replacing the target.
int rename_no_replace(int folder, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the file system or kernel lacks the flag, so the fallback below
  // runs. Other failures, EEXIST among them, leave with errno untouched for the caller's loop.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // The file system cannot refuse to replace: look first (a narrow window, one writer per session).
  struct stat st {};
  // A look that fails with anything but ENOENT counts as taken too. Links are not followed, so a
  // dangling one also occupies its name.
  if (::fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(folder, from, folder, to);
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
    int folder, const std::filesystem::path& file, const marrowby_lib::common::Clock& clock) {
  const std::string name = file.filename().native();
  const std::string_view names[] = {name};
  // Only the session's own file moves: a link in its place stays where it is.
  if (auto st = marrowby_lib::common::status_below(folder, names); !st)
    return std::unexpected(paths::library_error_text(file, st.error()));
  // Read once, so that the attempts share one stamp and only the suffix changes.
  const auto now = clock.now();
  for (unsigned attempt = 0; attempt < kMaxArchiveAttempts; ++attempt) {
    const std::string target = archive_file_name(now, attempt);
    if (rename_no_replace(folder, name.c_str(), target.c_str()) == 0)
      return file.parent_path() / target;
    if (errno != EEXIST) return std::unexpected(marrowby_lib::common::last_os_error_text());
  }
  return std::unexpected(marrowby_lib::common::os_error_text(EEXIST));
}

std::expected<void, std::string> restore_archived_audio(int folder,
                                                        const std::string& archive_name) {
  struct stat st {};
  if (::fstatat(folder, kAudioFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The renameat() below replaces its target silently, so this check is what keeps a take there
    // from being overwritten. A link fails it as well, because fstatat() did not follow it.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > wav::kCanonicalHeaderSize)
      return std::unexpected(marrowby_lib::common::os_error_text(EEXIST));
  } else if (errno != ENOENT) {
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  }
  if (::renameat(folder, archive_name.c_str(), folder, kAudioFileName) != 0)
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  return {};
}

std::expected<std::optional<uint64_t>, std::string> session_audio_size(
    const std::filesystem::path& session_dir) {
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return std::unexpected(folder.error());
  const std::string_view names[] = {kAudioFileName};
  auto st = marrowby_lib::common::status_below(folder->get(), names);
  if (!st) {
    const auto& e = st.error();
    if (e.kind == marrowby_lib::common::LibraryFileError::Kind::System && e.os_errno == ENOENT)
      return std::nullopt;
    return std::unexpected(paths::library_error_text(session_dir / kAudioFileName, e));
  }
  if (!S_ISREG(st->st_mode)) {
    // A directory goes out as a System error with EISDIR, other things that are not regular files
    // as NotRegular.
    return std::unexpected(paths::library_error_text(
        session_dir / kAudioFileName,
        {.kind = S_ISDIR(st->st_mode) ? marrowby_lib::common::LibraryFileError::Kind::System
                                      : marrowby_lib::common::LibraryFileError::Kind::NotRegular,
         .os_errno = EISDIR}));
  }
  return static_cast<uint64_t>(st->st_size);
}

std::expected<wav::WavReader, std::string> open_session_audio(
    const std::filesystem::path& session_dir) {
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return std::unexpected(folder.error());
  const std::string_view names[] = {kAudioFileName};
  auto file = marrowby_lib::common::open_file_below(folder->get(), names);
  if (!file)
    return std::unexpected(paths::library_error_text(session_dir / kAudioFileName, file.error()));
  return wav::WavReader::from_file(std::move(*file));
}

uint64_t elapsed_ms(uint64_t samples, uint64_t channels, uint64_t rate) {
  // Whole frames only: 5 samples on 2 channels give 2 frames.
  const uint64_t frames = samples / std::max<uint64_t>(channels, 1);
  uint64_t product;
  // A wrapped product would turn a huge count into a short time, so it is pinned to the maximum
  // and then still divided by the rate. In the usual case 1600 mono samples at 16000 Hz give
  // 1600000 / 16000 = 100 ms.
  if (__builtin_mul_overflow(frames, uint64_t{1000}, &product)) {
    product = std::numeric_limits<uint64_t>::max();
  }
  return product / std::max<uint64_t>(rate, 1);
}

}  // namespace marrowby_lib::audio
