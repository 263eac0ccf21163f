#include "mcp/library.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/library_files.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/fs.h"

namespace marrowby_mcp::library {

namespace {

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr) return std::nullopt;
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

}  // namespace

std::expected<std::filesystem::path, std::string> root_dir() {
  auto home = home_folder();
  if (!home) return std::unexpected(std::string("no home directory"));
  return std::filesystem::path(*home) / "Marrowby";
}

std::expected<std::string, std::string> validate_component(std::string_view label,
                                                           std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
  std::string l(label);
  if (v.empty()) return std::unexpected(l + " is empty");
  if (v.size() > 128) return std::unexpected(l + " is too long");
  if (v == "." || v == "..") return std::unexpected(l + " cannot be '.' or '..'");
  if (v.front() == '.') return std::unexpected(l + " cannot start with '.'");
  for (char c : v) {
    if (is_reserved_char(c))
      return std::unexpected(l + " has invalid char '" + shown_char(c) + "'");
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(l + " has a control char");
  }
  return std::string(v);
}

std::expected<std::vector<std::string>, std::string> all_course_dirs(
    const std::filesystem::path& root) {
  auto entries = fs::list_dir(root, {});
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (!e.is_dir) continue;
    if (!marrowby_json::utf8::is_valid_utf8(e.name)) continue;
    if (e.name.starts_with('.')) continue;
    names.push_back(std::move(e.name));
  }
  return names;
}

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
  const fs::Below file = {dir->course, dir->session_id, "session.json"};
  if (!fs::metadata_ok(dir->root, file))
    return std::unexpected("session not found at " + (dir->path() / "session.json").string());
  auto bytes = fs::read_bytes(dir->root, file);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = marrowby_json::parse(*bytes);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

std::vector<Json> parse_event_lines(std::string_view text) {
  std::vector<Json> events;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (marrowby_json::utf8::trim(line).empty()) continue;
    auto value = marrowby_json::parse(line);
    if (value) events.push_back(std::move(*value));
  }
  return events;
}

std::expected<std::vector<Json>, std::string> read_events(const SessionFolder& session) {
  const fs::Below file = {session.course, session.session_id, "events.jsonl"};
  if (!fs::metadata_ok(session.root, file)) return std::vector<Json>{};
  auto text = fs::read_text(session.root, file);
  if (!text) return std::unexpected(text.error());
  return parse_event_lines(*text);
}

std::string sidecar_name(std::string_view pdf_filename) {
  return std::string(pdf_filename) + ".text.json";
}

std::filesystem::path sidecar_path(const std::filesystem::path& pdf) {
  return std::filesystem::path(sidecar_name(pdf.native()));
}

bool is_pdf_file_name(std::string_view name) { return marrowby_common::is_single_name(name); }

std::expected<Json, std::string> load_slide_text(const SessionFolder& session,
                                                 std::string_view pdf_filename) {
  // A name that could lead out of the session folder is treated like a missing one.
  if (!is_pdf_file_name(pdf_filename)) {
    return std::unexpected(std::string(
        "this document has no viewable PDF (likely an import failure, see `error` field on "
        "list_session_documents)"));
  }
  const std::string name(pdf_filename);
  const std::string sidecar_file = sidecar_name(name);
  const fs::Below pdf = {session.course, session.session_id, name};
  const fs::Below sidecar = {session.course, session.session_id, sidecar_file};
  if (!fs::metadata_ok(session.root, sidecar)) {
    if (!fs::metadata_ok(session.root, pdf)) {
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
  auto bytes = fs::read_bytes(session.root, sidecar);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = marrowby_json::parse(*bytes);
  if (!value) {
    return std::unexpected("sidecar at " + sidecar_path(session.path() / name).string() +
                           " is corrupt: " + value.error().to_string() +
                           ". Delete it and re-attach the PDF.");
  }
  return std::move(*value);
}

}  // namespace marrowby_mcp::library
