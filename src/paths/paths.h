#pragma once
// Where the library lives and the rules every course name and session folder name passes before any
// file operation uses it. Validation never touches the file system.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowby_lib::paths {

inline constexpr std::string_view kRootName = "Marrowby";
inline constexpr size_t kMaxComponentBytes = 128;

// The home folder joined with "Marrowby"; "no home directory" when the home folder cannot be found.
std::expected<std::filesystem::path, std::string> root_dir_path();
// root_dir_path as text (invalid UTF-8 replaced with U+FFFD).
std::expected<std::string, std::string> root_dir();
// Creates the root with any missing parents (0777 less the umask); an existing folder is fine.
std::expected<std::filesystem::path, std::string> ensure_root_dir();

// Returns the trimmed value, or a message that begins with `label` ("course", "session_id").
std::expected<std::string, std::string> validate_component(std::string_view label,
                                                           std::string_view value);

// root / course / session id from the validated, trimmed values. Does not test existence.
std::expected<std::filesystem::path, std::string> resolve_session_dir(std::string_view course,
                                                                      std::string_view session_id);

// Session-folder stem of a course name: ASCII letters, digits, '-' and '_' stay, white space becomes
// '_', everything else '-'; one output character per input character.
std::string sanitize(std::string_view text);

// Display name of a session: control characters dropped, at most 200 characters, white space trimmed.
std::string clean_session_name(std::string_view text);

// The home folder: $HOME when set and not empty, else the user database; nothing when neither has one.
std::expected<std::filesystem::path, std::string> home_dir();

// Path text for JSON and messages: invalid UTF-8 replaced with U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace marrowby_lib::paths
