/*
 * Finds the library folder under the user's home, creates it, opens folders in it, and turns free
 * text into usable names. The root path is worked out afresh on each call and nothing is cached,
 * so a changed HOME takes effect at once. A course and a session id must pass validation before
 * they are joined to the root, whereas the two text cleaners rewrite their input and refuse
 * nothing. Opening a folder splits its path into a base and the names below it, and the base is
 * opened first.
 */
#include "paths/paths.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/os_error.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::paths {
namespace utf8 = marrowby_json::utf8;

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // The strings in pw point into buf, so pw_dir has to be copied into a path before this function
  // returns. An entry too large for the buffer makes the call fail and ends in the error below.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::unexpected(std::string("no home directory"));
}

std::string path_text(const std::filesystem::path& p) { return utf8::to_valid_utf8(p.native()); }

std::expected<std::filesystem::path, std::string> root_dir_path() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / std::string(kRootName);
}

std::expected<std::string, std::string> root_dir() {
  auto root = root_dir_path();
  if (!root) return std::unexpected(root.error());
  return path_text(*root);
}

std::expected<std::filesystem::path, std::string> ensure_root_dir() {
  auto root = root_dir_path();
  if (!root) return std::unexpected(root.error());
  // Create each missing level ourselves so that the error is the system's own text for the level
  // that failed, and an existing non-folder is reported rather than silently accepted.
  std::filesystem::path partial;
  // For "/home/u/Marrowby" the levels tried are "/", "/home", "/home/u" and "/home/u/Marrowby".
  // Those that exist already give EEXIST and pass through the folder check.
  for (const auto& part : *root) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0777) == 0) continue;
    // Saved at once because the stat below may overwrite errno.
    const int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // stat follows links, so a link to a folder counts as a folder; a plain file or a dangling
      // link is reported as EEXIST.
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(marrowby_lib::common::os_error_text(EEXIST));
    }
    return std::unexpected(marrowby_lib::common::os_error_text(err));
  }
  return *root;
}

namespace {

bool is_reserved_device_name(std::string_view text) {
  std::string upper;
  for (char c : text) {
    // Only the part before the first dot counts: "Aux.notes" is compared as "AUX" and "lpt9.txt"
    // as "LPT9".
    if (c == '.') break;
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (upper == name) return true;
  }
  // The exact length keeps "COM" and "LPT10" allowed, and the digit range keeps "COM0" allowed.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

// Checks run from the general to the particular and the first failure decides the message. Inner
// white space is kept; only the ends are trimmed, and every later check sees the trimmed text.
std::expected<std::string, std::string> validate_component(std::string_view label,
                                                           std::string_view value) {
  const std::string_view trimmed = utf8::trim(value);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} is empty", label));
  // The limit counts bytes, so 65 two-byte letters (130 bytes) are refused while 60 (120 bytes)
  // pass.
  if (trimmed.size() > kMaxComponentBytes) {
    return std::unexpected(fmt::format("{} is too long (>128 chars)", label));
  }
  // Tested before the leading-dot rule, which would otherwise catch both names with its own
  // message.
  if (trimmed == "." || trimmed == "..") {
    return std::unexpected(fmt::format("{} cannot be '.' or '..'", label));
  }
  // This also keeps a course from taking the name of the window lock file, which lies in the same
  // folder and starts with a dot.
  if (trimmed.front() == '.')
    return std::unexpected(fmt::format("{} cannot start with '.'", label));
  for (char ch : trimmed) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is signed and
    // fail the control-character test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\0':
        return std::unexpected(fmt::format("{} contains invalid character '\\0'", label));
      case '\\':
        return std::unexpected(fmt::format("{} contains invalid character '\\\\'", label));
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|':
        return std::unexpected(fmt::format("{} contains invalid character '{}'", label, ch));
      default:
        if (c < 0x20) return std::unexpected(fmt::format("{} contains a control character", label));
    }
  }
  if (is_reserved_device_name(trimmed)) {
    return std::unexpected(fmt::format("{} uses a Windows-reserved name", label));
  }
  return std::string(trimmed);
}

// The course is checked first, so its message wins when both values are bad. Validated values hold
// no '/', which matters because joining an absolute path would replace the root instead of
// extending it.
std::expected<std::filesystem::path, std::string> resolve_session_dir(std::string_view course,
                                                                      std::string_view session_id) {
  auto c = validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto s = validate_component("session_id", session_id);
  if (!s) return std::unexpected(s.error());
  auto root = root_dir_path();
  if (!root) return std::unexpected(root.error());
  return *root / *c / *s;
}

std::optional<std::vector<std::string>> names_below_root(const std::filesystem::path& dir) {
  auto root = root_dir_path();
  if (!root) return std::nullopt;
  return marrowby_lib::common::names_below(*root, dir);
}

marrowby_lib::common::LibraryResult<marrowby_lib::common::UniqueFd> open_library_folder(
    const std::filesystem::path& dir) {
  using marrowby_lib::common::LibraryFileError;
  std::filesystem::path base_path;
  std::vector<std::string> names;
  if (auto below = names_below_root(dir)) {
    // names_below_root gives a value only after root_dir_path has succeeded, so the result is used
    // here without a test.
    base_path = *root_dir_path();
    names = std::move(*below);
  } else {
    const std::filesystem::path full = std::filesystem::absolute(dir).lexically_normal();
    const std::filesystem::path last = full.filename();
    // A path such as "/" has no last name to open below a parent, so the folder itself is opened
    // as the base.
    if (last.empty()) return marrowby_lib::common::open_base_folder(full);
    base_path = full.parent_path();
    names.push_back(last.native());
  }
  auto base = marrowby_lib::common::open_base_folder(base_path);
  if (!base) return base;
  // The views point into names, which must stay alive and unchanged until the folder is open.
  const std::vector<std::string_view> views(names.begin(), names.end());
  return marrowby_lib::common::open_folder_below(base->get(), views);
}

std::expected<marrowby_lib::common::UniqueFd, std::string> open_session_folder(
    const std::filesystem::path& dir) {
  auto fd = open_library_folder(dir);
  if (!fd) return std::unexpected(library_error_text(dir, fd.error()));
  return std::move(*fd);
}

std::string library_error_text(const std::filesystem::path& p,
                               const marrowby_lib::common::LibraryFileError& error) {
  if (error.kind == marrowby_lib::common::LibraryFileError::Kind::System) return error.message();
  return fmt::format("{}: {}", path_text(p), error.message());
}

// Never fails and sets no length limit, so a long course name can still give a session id that
// validate_component refuses. Empty text gives an empty stem.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : (utf8::is_white_space(c) ? '_' : '-');
      ++pos;
      continue;
    }
    // A successful decode moves pos past the whole character, so the two bytes of "í" give a
    // single '-'.
    auto cp = utf8::decode(text, pos);
    if (!cp) {
      ++pos;  // a stray byte counts as one character
      out += '-';
      continue;
    }
    out += utf8::is_white_space(*cp) ? '_' : '-';
  }
  return out;
}

std::string clean_session_name(std::string_view text) {
  std::string kept;
  size_t count = 0;
  size_t pos = 0;
  // The cap counts kept characters, not bytes; dropped control characters use up none of it.
  while (pos < text.size() && count < 200) {
    const size_t start = pos;
    auto cp = utf8::decode(text, pos);
    if (!cp) {
      // Resumes one byte after the bad one, so valid text that follows it is still decoded. The
      // replacement counts as one character though it takes three bytes.
      pos = start + 1;
      kept += "\xEF\xBF\xBD";
      ++count;
      continue;
    }
    if (utf8::is_control(*cp)) continue;
    kept.append(text.substr(start, pos - start));
    ++count;
  }
  // Trimming comes after the cap, so leading white space uses up part of the 200 and a space left
  // at the cut is removed.
  return std::string(utf8::trim(kept));
}

}  // namespace marrowby_lib::paths
