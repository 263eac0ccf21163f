#pragma once
// The assistant server's own readers of the lecture library folder ("Marrowby" in the home folder).
// They only read, cache nothing and go to the file system on every call. Each returns its value or
// an error text; the tools hand that text to the assistant unchanged, so the wording is part of the
// interface.
//
// These are deliberately separate from the desktop program's library code: the component rules here
// apply to names arriving as tool arguments (trailing separators are forgiven, the limit is in
// bytes).
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
};

// root / course / session id, both validated.
std::expected<SessionFolder, std::string> session_dir(std::string_view course,
                                                      std::string_view session_id);

// The parsed "session.json" of a session, whatever its JSON type.
std::expected<Json, std::string> read_session_meta(std::string_view course,
                                                   std::string_view session_id);

// Event-log lines of a text in order: cut at line feeds (a carriage return before one dropped),
// blank and white-space-only lines skipped, lines that do not parse as one JSON value skipped.
std::vector<Json> parse_event_lines(std::string_view text);

// The parsed lines of the session's "events.jsonl"; a missing log is an empty list.
std::expected<std::vector<Json>, std::string> read_events(const SessionFolder& session);

// The PDF's whole path with ".text.json" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& pdf);

// The slide-text file's name beside a PDF of that name: the whole name with ".text.json" appended.
std::string sidecar_name(std::string_view pdf_filename);

// True for a `pdf_filename` that names a file in the session folder: any name the desktop's import
// can write, that is anything but the empty name, "." and "..", and names holding "/" or NUL.
bool is_pdf_file_name(std::string_view name);

// The parsed slide-text file of a document's PDF. A `pdf_filename` that is not a file name counts
// as a document without a viewable PDF, so nothing outside the session folder is ever read.
std::expected<Json, std::string> load_slide_text(const SessionFolder& session,
                                                 std::string_view pdf_filename);

}  // namespace marrowby_mcp::library
