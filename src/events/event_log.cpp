#include "events/event_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/json.h>
#include <marrowby_json/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "paths/paths.h"

namespace marrowby_lib::events {
namespace {

// Held by every append from opening the log to closing it. Nothing else is locked while it is held.
std::mutex APPEND_LOCK;

constexpr size_t kReadBufferSize = 8 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

using marrowby_common::last_os_error_text;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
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

bool is_json_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Whether a line holds nothing but Unicode white space (the reader skips those before parsing).
bool is_blank(std::string_view line) {
  return is_json_blank(line) || marrowby_json::utf8::trim(line).empty();
}

std::optional<nlohmann::json> parse_line(std::string_view line) {
  auto parsed = marrowby_json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One finished line (without its LF). Returns false when the bytes are not UTF-8.
bool take_line(std::string_view line, std::vector<nlohmann::json>& out) {
  if (!marrowby_json::utf8::is_valid_utf8(line)) return false;
  if (is_blank(line)) return true;
  if (auto value = parse_line(line)) out.push_back(std::move(*value));
  return true;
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
    return std::unexpected(why.empty()
                               ? fmt::format("opening {}", paths::path_text(log_path))
                               : fmt::format("opening {}: {}", paths::path_text(log_path), why));
  };

  std::lock_guard lock(APPEND_LOCK);
  // A linked session or course folder counts as absent, like a missing one.
  auto folder = paths::open_library_folder(session_dir);
  if (!folder) return cannot_open("");
  // Never through a link, never blocking on something that is not a file.
  constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  marrowby_common::UniqueFd file(::openat(folder->get(), kEventsFileName, O_RDWR | kFlags, 0666));
  if (!file && errno == EACCES) {
    // A log we may append to but not read: no tail check is possible.
    file.reset(::openat(folder->get(), kEventsFileName, O_WRONLY | kFlags, 0666));
  }
  if (!file) return cannot_open(errno == ELOOP ? "symbolic link not followed" : "");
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

std::expected<void, std::string> append_event(state::AppState& state, nlohmann::json event) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected(std::string("no active session"));
  return append_event_internal(*dir, std::move(event));
}

std::expected<std::vector<nlohmann::json>, std::string> read_events_in(
    const std::filesystem::path& session_dir) {
  // A folder that is missing, cannot be examined or is reached through a link holds no log.
  auto folder = paths::open_library_folder(session_dir);
  if (!folder) return std::vector<nlohmann::json>{};
  return read_events_at(folder->get());
}

std::expected<std::vector<nlohmann::json>, std::string> read_events_at(int session_folder) {
  using Kind = marrowby_common::LibraryFileError::Kind;
  std::vector<nlohmann::json> events;
  const std::string_view name = kEventsFileName;
  auto file = marrowby_common::open_file_below(session_folder, {&name, 1});
  if (!file) {
    const auto& e = file.error();
    // A log that is missing or a link counts as none.
    if (e.kind == Kind::Link || (e.kind == Kind::System && e.os_errno == ENOENT)) return events;
    return std::unexpected(e.message());
  }

  std::string pending;  // bytes of the line being read
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      std::string_view line = pending;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!take_line(line, events)) return std::unexpected(std::string(kNotUtf8));
      pending.clear();
    }
  }
  if (!pending.empty() && !take_line(pending, events)) {
    return std::unexpected(std::string(kNotUtf8));
  }
  return events;
}

std::expected<std::vector<nlohmann::json>, std::string> read_events(state::AppState& state) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected(std::string("no active session"));
  return read_events_in(*dir);
}

}  // namespace marrowby_lib::events
