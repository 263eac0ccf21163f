#include "mcp/library.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
  auto entries = fs::list_dir(root);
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

std::expected<std::filesystem::path, std::string> session_dir(std::string_view course,
                                                              std::string_view session_id) {
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  auto c = validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto s = validate_component("session_id", session_id);
  if (!s) return std::unexpected(s.error());
  return *root / *c / *s;
}

std::expected<Json, std::string> read_session_meta(std::string_view course,
                                                   std::string_view session_id) {
  auto dir = session_dir(course, session_id);
  if (!dir) return std::unexpected(dir.error());
  auto file = *dir / "session.json";
  if (!fs::metadata_ok(file)) return std::unexpected("session not found at " + file.string());
  auto bytes = fs::read_bytes(file);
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

std::expected<std::vector<Json>, std::string> read_events(
    const std::filesystem::path& session_folder) {
  auto file = session_folder / "events.jsonl";
  if (!fs::metadata_ok(file)) return std::vector<Json>{};
  auto text = fs::read_text(file);
  if (!text) return std::unexpected(text.error());
  return parse_event_lines(*text);
}

std::filesystem::path sidecar_path(const std::filesystem::path& pdf) {
  return std::filesystem::path(pdf.string() + ".text.json");
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<Json, std::string> load_slide_text(const std::filesystem::path& session_folder,
                                                 std::string_view pdf_filename) {
  // A name that could lead out of the session folder is treated like a missing one.
  if (!is_plain_file_name(pdf_filename)) {
    return std::unexpected(std::string(
        "this document has no viewable PDF (likely an import failure, see `error` field on "
        "list_session_documents)"));
  }
  std::string name(pdf_filename);
  auto pdf = session_folder / name;
  auto sidecar = sidecar_path(pdf);
  if (!fs::metadata_ok(sidecar)) {
    if (!fs::metadata_ok(pdf)) {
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
  auto bytes = fs::read_bytes(sidecar);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = marrowby_json::parse(*bytes);
  if (!value) {
    return std::unexpected("sidecar at " + sidecar.string() + " is corrupt: " +
                           value.error().to_string() + ". Delete it and re-attach the PDF.");
  }
  return std::move(*value);
}

}  // namespace marrowby_mcp::library
