#include "mcp/event_stream.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include "common/open_below.h"
#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/relay.h"

namespace marrowby_mcp {

namespace {

// The log buffer is used again from one call to the next up to this size.
constexpr size_t kKeptLogCapacity = size_t{4} << 20;

thread_local std::string kept_log;

}  // namespace

KeptLogBuffer::KeptLogBuffer() : text_(std::move(kept_log)) {}

KeptLogBuffer::~KeptLogBuffer() {
  if (text_.capacity() <= kKeptLogCapacity) kept_log = std::move(text_);
}

std::expected<std::optional<marrowby_lib::common::UniqueFd>, std::string> open_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files) {
  namespace common = marrowby_lib::common;
  using Kind = common::LibraryFileError::Kind;
  auto log = files.open_event_log();
  if (!log) {
    // A log that is not there (missing, or a link, which counts as absent) has no lines; one that
    // is there and cannot be opened gives its error text.
    const auto& error = log.error();
    if (error.kind == Kind::Link ||
        (error.kind == Kind::System && (error.os_errno == ENOENT || error.os_errno == ENOTDIR)))
      return std::nullopt;
    return std::unexpected(error.message());
  }
  // Only a regular file is read (a FIFO would hold the call for ever), as read_all_into reads one.
  const auto refused = [](Kind kind, int os_errno) {
    common::LibraryFileError error;
    error.kind = kind;
    error.os_errno = os_errno;
    return std::unexpected(error.message());
  };
  struct stat st;
  if (::fstat(log->get(), &st) != 0) return refused(Kind::System, errno);
  if (S_ISDIR(st.st_mode)) return refused(Kind::System, EISDIR);
  if (!S_ISREG(st.st_mode)) return refused(Kind::NotRegular, 0);
  return std::move(*log);
}

std::expected<bool, std::string> read_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files, std::string& text) {
  auto log = open_checked_event_log(files);
  if (!log) return std::unexpected(std::move(log.error()));
  if (!*log) return false;
  auto read = marrowby_lib::common::read_all_into((*log)->get(), SIZE_MAX, text);
  if (!read) return std::unexpected(read.error().message());
  return true;
}

std::expected<void, std::string> for_each_event_line(
    const library::SessionFolder& session, const std::function<void(std::string_view)>& visit) {
  auto folder = session.files();
  if (!folder) return {};
  return for_each_event_line(*folder, visit);
}

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit) {
  return for_each_event_line(session, [&](std::string_view line) {
    if (auto event = marrowby_json::parse(line)) visit(*event);
  });
}

std::expected<void, std::string> relay_event_lines(int fd, std::string_view session,
                                                   BoundedArray& items, size_t max_line) {
  marrowby_json::Relay relay;
  return marrowby_lib::library_files::read_event_lines(
      fd, session,
      [&](std::string_view line) {
        bool kept = false;
        items.add_if([&](TextWriter& w) { return kept = relay.write(line, w); },
                     [&] { return kept = relay.valid(line); });
        return kept;
      },
      max_line);
}

}  // namespace marrowby_mcp
