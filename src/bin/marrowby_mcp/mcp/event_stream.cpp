#include "mcp/event_stream.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include "common/open_below.h"
#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/relay.h"

namespace marrowby_mcp {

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
