#include "events/event_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "library_files/event_lines.h"
#include "library_files/session_files.h"
#include "paths/paths.h"

namespace marrowby_lib::events {

marrowby_lib::common::Mutex event_log_lock;

namespace {

using marrowby_lib::common::last_os_error_text;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (auto written = marrowby_lib::common::write_all(fd, bytes); !written) {
    return std::unexpected(marrowby_lib::common::os_error_text(written.error()));
  }
  return {};
}

// True when the log holds bytes and its last byte is not a line feed: an earlier write was cut
// short.
bool ends_in_partial_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = '\n';
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return false;
  return last != '\n';
}

}  // namespace

std::string to_line(const nlohmann::json& event) {
  // nlohmann::json keeps object keys in a std::map ordered by std::string comparison, which is byte
  // order, at every nesting level.
  return marrowby_json::dump_compact(event);
}

std::expected<void, std::string> append_event_line(const std::filesystem::path& session_dir,
                                                   const nlohmann::json& event) {
  const std::filesystem::path log_path = session_dir / kEventsFileName;
  std::string bytes = to_line(event);
  bytes.push_back('\n');
  const auto cannot_open = [&](std::string_view why) {
    return std::unexpected(fmt::format("opening {}: {}", paths::path_text(log_path), why));
  };

  marrowby_lib::common::MutexLock lock(event_log_lock);
  // A linked session or course folder counts as absent, like a missing one.
  auto folder = paths::open_library_folder(session_dir);
  if (!folder) {
    using Kind = marrowby_lib::common::LibraryFileError::Kind;
    const auto& e = folder.error();
    if (e.kind == Kind::System && (e.os_errno == ENOENT || e.os_errno == ENOTDIR))
      return cannot_open(
          fmt::format("the session folder {} is gone (moved, renamed or deleted): {}",
                      paths::path_text(session_dir), e.message()));
    if (e.kind == Kind::Link || e.kind == Kind::NotFolder)
      return cannot_open(fmt::format(
          "the session folder {} or a folder above it is {}", paths::path_text(session_dir),
          e.kind == Kind::Link ? "a symbolic link, not followed" : "not a folder"));
    return cannot_open(e.message());
  }
  // Never through a link, never blocking on something that is not a file. The name is a literal, so
  // its bytes end in NUL.
  const char* const name = kEventsFileName.data();
  constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  marrowby_lib::common::UniqueFd file(::openat(folder->get(), name, O_RDWR | kFlags, 0666));
  if (!file && errno == EACCES) {
    // A log we may append to but not read: no tail check is possible.
    file.reset(::openat(folder->get(), name, O_WRONLY | kFlags, 0666));
  }
  if (!file)
    return cannot_open(errno == ELOOP ? "symbolic link not followed" : last_os_error_text());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return cannot_open("not a regular file");
  if ((::fcntl(file.get(), F_GETFL) & O_ACCMODE) == O_RDWR && ends_in_partial_line(file.get()))
    bytes.insert(bytes.begin(), '\n');

  if (auto written = write_all(file.get(), bytes); !written) {
    // A write cut short (a full disk) would leave part of the line, perhaps half a character,
    // which makes the whole log unreadable: take the log back to what it held.
    (void)::ftruncate(file.get(), st.st_size);
    return written;
  }
  if (::fdatasync(file.get()) != 0) return std::unexpected(last_os_error_text());
  const int fd = file.release();
  if (::close(fd) != 0) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<void, std::string> append_event_internal(const std::filesystem::path& session_dir,
                                                       nlohmann::json event) {
  return append_event_line(session_dir, event);
}

std::expected<std::vector<nlohmann::json>, std::string> read_events_in(
    const std::filesystem::path& session_dir) {
  // A folder that is missing, cannot be examined or is reached through a link holds no log.
  auto folder = paths::open_library_folder(session_dir);
  if (!folder) return std::vector<nlohmann::json>{};
  return read_events_at(folder->get(), library_files::session_label(session_dir));
}

std::expected<std::vector<nlohmann::json>, std::string> read_events_at(int session_folder,
                                                                       std::string_view session) {
  using Kind = marrowby_lib::common::LibraryFileError::Kind;
  std::vector<nlohmann::json> events;
  auto file = library_files::SessionFiles(session_folder).open_event_log();
  if (!file) {
    const auto& e = file.error();
    // A log that is missing or a link counts as none.
    if (e.kind == Kind::Link || (e.kind == Kind::System && e.os_errno == ENOENT)) return events;
    return std::unexpected(e.message());
  }

  auto read = library_files::read_event_lines(file->get(), session, [&](std::string_view line) {
    auto value = marrowby_json::parse(line);
    if (!value) return false;
    events.push_back(std::move(*value));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return events;
}

}  // namespace marrowby_lib::events
