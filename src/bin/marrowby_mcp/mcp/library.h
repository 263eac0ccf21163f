#pragma once
// The assistant server's own readers of the lecture library folder ("Marrowby" in the home folder).
// They only read, cache nothing and go to the file system on every call. Each returns its value or
// an error text; the tools hand that text to the assistant unchanged, so the wording is part of the
// interface.
//
// The files themselves are named, opened and cut into lines by the library-format layer
// (library_files) that the desktop program and the lecture index use too. The component rules here
// are the server's own: they apply to names arriving as tool arguments (trailing separators are
// forgiven, the limit is in bytes).
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "library_files/session_files.h"

namespace marrowby_mcp::library {

using Json = nlohmann::json;

// HOME (when set and not empty) or the account record's home folder, joined with "Marrowby".
// Fails with "no home directory". Neither creates nor checks the folder.
std::expected<std::filesystem::path, std::string> root_dir();

// Checks a course name or session id from a tool's arguments; `label` ("course", "session_id")
// starts every error text. Returns the name without its trailing slashes and backslashes.
std::expected<std::string, std::string> validate_component(std::string_view label,
                                                           std::string_view value);

// Names of the course folders of the root, in listing order: real folders only (links are not
// followed), names that are UTF-8 and do not begin with a dot.
std::expected<std::vector<std::string>, std::string> all_course_dirs(
    const std::filesystem::path& root);

// A session folder: the root and the two validated names below it. Files in it are reached by
// name below the root, never through a link.
struct SessionFolder {
  std::filesystem::path root;
  std::string course;
  std::string session_id;

  // root / course / session id, for messages.
  std::filesystem::path path() const { return root / course / session_id; }

  // The files of the folder, below the root opened now (following a link there).
  marrowby_lib::common::LibraryResult<marrowby_lib::library_files::SessionFiles> files() const;
};

// root / course / session id, both validated.
std::expected<SessionFolder, std::string> session_dir(std::string_view course,
                                                      std::string_view session_id);

// The parsed session record of a session, whatever its JSON type.
std::expected<Json, std::string> read_session_meta(std::string_view course,
                                                   std::string_view session_id);

// The parsed lines of the session's event log (cut and kept as library_files::parse_event_lines
// does); a missing log is an empty list.
std::expected<std::vector<Json>, std::string> read_events(const SessionFolder& session);

// The parsed slide-text file of a document's PDF. A `pdf_filename` that is not a plain file name
// (library_files::is_plain_file_name) counts as a document without a viewable PDF, so nothing
// outside the session folder is ever read.
std::expected<Json, std::string> load_slide_text(const SessionFolder& session,
                                                 std::string_view pdf_filename);

// Whether session record `a` is newer than `b`, as list_sessions orders them: by "date" (a record
// without a string one is the oldest), then within one date by the moment "created_at" names, to
// the second (a record without a readable one after those with one). Records that agree on both
// are equal, so a stable sort keeps their listing order.
bool newer_session(const Json& a, const Json& b);

}  // namespace marrowby_mcp::library
