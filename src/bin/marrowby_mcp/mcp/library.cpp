/*
 * Turns the course and session names of a tool call into a folder of the library and reads its
 * record, event log and slide text, each failure coming back as a text in std::unexpected. Names
 * from arguments pass through validate_component() on their way into session_dir(), and the
 * SessionFolder it returns is what read_events() and load_slide_text() take. The readers ask
 * files() for the folder, test that the wanted file is there, and only then read it. That order
 * lets an absent file give another answer than one that is present but cannot be read.
 */
#include "mcp/library.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/local_time.h"
#include "library_files/event_lines.h"
#include "library_files/folders.h"
#include "library_files/names.h"

namespace marrowby_mcp::library {

namespace {

namespace library_files = marrowby_lib::library_files;

// An empty HOME counts as unset, since joining it would give a path relative to the working
// directory.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes then serve as the buffer.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  // An account without an entry is no error for getpwuid_r: it returns 0 and leaves `found` null,
  // so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr) return std::nullopt;
  // pw_dir points into `buf`, so the text must be copied out before the buffer goes.
  return std::string(found->pw_dir);
}

// How an offending character is shown inside single quotes.
std::string shown_char(char c) {
  switch (c) {
    case '\0':
      return "\\0";
    case '\\':
      return "\\\\";
    default:
      return std::string(1, c);
  }
}

// NUL is listed here so that it is reported as '\0' and not as a control char. Separators reach
// this test only when the trimming in validate_component() left them in the name.
bool is_reserved_char(char c) {
  switch (c) {
    case '\0':
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// The moment an RFC 3339 time ("2025-03-03T08:05:07Z", with a fraction or an offset such as
// "+01:00") names, in whole seconds since 1970; none for any other text.
std::optional<int64_t> rfc3339_seconds(std::string_view t) {
  const auto at = marrowby_lib::common::parse_rfc3339(t);
  if (!at) return std::nullopt;
  // Rounding down drops the fraction: 08:05:07.1 and 08:05:07.9 give the same number, so
  // newer_session() treats them as equal.
  return std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
}

// A record that is no object, a missing key and a value of another type all give the empty view.
// The view points into `record`, so it must not outlive the record or a change to that value.
std::string_view string_or_empty(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool newer_session(const Json& a, const Json& b) {
  const std::string_view da = string_or_empty(a, "date"), db = string_or_empty(b, "date");
  // Dates are compared as bytes, which is also time order for texts of one fixed form:
  // "2025-03-03" is greater than "2025-02-28". An empty view is less than any other text.
  if (da != db) return da > db;
  const auto ta = rfc3339_seconds(string_or_empty(a, "created_at"));
  const auto tb = rfc3339_seconds(string_or_empty(b, "created_at"));
  if (ta && tb) return *ta > *tb;
  // True only when `a` alone has a time. With neither it is false both ways round, which a sort
  // needs to see the two as equal.
  return ta.has_value() && !tb.has_value();
}

std::expected<std::filesystem::path, std::string> root_dir() {
  auto home = home_folder();
  if (!home) return std::unexpected(std::string("no home directory"));
  return std::filesystem::path(*home) / "Marrowby";
}

// The checks run on the trimmed name, so "///" is reported as empty, and the first one to fail
// chooses the text.
std::expected<std::string, std::string> validate_component(std::string_view label,
                                                           std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
  std::string l(label);
  if (v.empty()) return std::unexpected(l + " is empty");
  // Counted in bytes after trimming: 128 pass and 129 fail, and a letter such as "é" in UTF-8 uses
  // two.
  if (v.size() > 128) return std::unexpected(l + " is too long");
  // The next check would refuse both names too; testing them first gives them their own text.
  if (v == "." || v == "..") return std::unexpected(l + " cannot be '.' or '..'");
  if (v.front() == '.') return std::unexpected(l + " cannot start with '.'");
  for (char c : v) {
    if (is_reserved_char(c))
      return std::unexpected(l + " has invalid char '" + shown_char(c) + "'");
    // Without the cast, where char is signed, the bytes of non-ASCII UTF-8 letters would be
    // negative and be refused as control chars.
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(l + " has a control char");
  }
  return std::string(v);
}

std::expected<std::vector<std::string>, std::string> all_course_dirs(
    const std::filesystem::path& root) {
  auto base = marrowby_lib::common::open_base_folder(root);
  if (!base) return std::unexpected(base.error().message());
  auto names =
      library_files::list_subfolders(base->get(), {}, {.visible_only = true, .utf8_only = true});
  if (!names) return std::unexpected(names.error().message());
  return std::move(*names);
}

marrowby_lib::common::LibraryResult<library_files::SessionFiles> SessionFolder::files() const {
  return library_files::SessionFiles::below_root(root, course, session_id);
}

// The first failure wins: with both names bad, the error speaks of the course.
std::expected<SessionFolder, std::string> session_dir(std::string_view course,
                                                      std::string_view session_id) {
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  auto c = validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto s = validate_component("session_id", session_id);
  if (!s) return std::unexpected(s.error());
  return SessionFolder{std::move(*root), std::move(*c), std::move(*s)};
}

std::expected<Json, std::string> read_session_meta(std::string_view course,
                                                   std::string_view session_id) {
  auto dir = session_dir(course, session_id);
  if (!dir) return std::unexpected(dir.error());
  auto session = dir->files();
  // A folder that cannot be opened and a record that is not there share one text; a record that is
  // there but fails to read or parse gets its own below.
  if (!session || !session->status(library_files::kSessionFile)) {
    return std::unexpected("session not found at " +
                           (dir->path() / library_files::kSessionFile).string());
  }
  auto record = session->session_record();
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

std::expected<std::vector<Json>, std::string> read_events(const SessionFolder& session) {
  auto folder = session.files();
  // A session folder that cannot be opened also counts as an empty log. Only a log that is present
  // and then fails to read is an error.
  if (!folder || !folder->event_log_status()) return std::vector<Json>{};
  auto bytes = folder->read_event_log();
  if (!bytes) return std::unexpected(bytes.error().message());
  return library_files::parse_event_lines(
      *bytes, library_files::session_label(session.course, session.session_id));
}

std::expected<Json, std::string> load_slide_text(const SessionFolder& session,
                                                 std::string_view pdf_filename) {
  // A name that could lead out of the session folder is treated like a missing one.
  if (!library_files::is_plain_file_name(pdf_filename)) {
    return std::unexpected(std::string(
        "this document has no viewable PDF (likely an import failure, see `error` field on "
        "list_session_documents)"));
  }
  const std::string name(pdf_filename);
  auto folder = session.files();
  if (!folder || !folder->status(library_files::slide_text_name(name))) {
    // The PDF itself is looked for only once its text is missing, to tell a document that is gone
    // from one that was never extracted. A folder that did not open ends up in the first case.
    if (!folder || !folder->status(name)) {
      return std::unexpected(
          "PDF " + name +
          " not found in session folder — the file was deleted or never landed during "
          "import");
    }
    return std::unexpected("no extracted text for " + name +
                           ". The document was imported before slide-text extraction was wired in. "
                           "Open the session in "
                           "Marrowby, click the '+' in the doc tabs to remove + re-attach the "
                           "file, or use the `get_session` "
                           "tool to see the raw event log instead.");
  }
  auto value = folder->slide_text(name);
  if (!value) {
    const library_files::JsonFileError& e = value.error();
    // A file that could not be read keeps its own message, because the advice below to delete it
    // is meant for content that does not parse.
    if (e.kind == library_files::JsonFileError::Kind::Unreadable)
      return std::unexpected(e.message());
    return std::unexpected("sidecar at " +
                           library_files::slide_text_path(session.path() / name).string() +
                           " is corrupt: " + e.json_text + ". Delete it and re-attach the PDF.");
  }
  return std::move(*value);
}

}  // namespace marrowby_mcp::library
