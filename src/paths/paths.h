#pragma once
// Where the library lives and the rules every course name and session folder name passes before any
// file operation uses it. Validation never touches the file system.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/open_below.h"

namespace marrowby_lib::paths {

inline constexpr std::string_view kRootName = "Marrowby";
inline constexpr size_t kMaxComponentBytes = 128;
// The lock file a running window holds in the library folder, beside its lock on the folder.
inline constexpr std::string_view kWindowLockName = ".marrowby.lock";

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

// Session-folder stem of a course name: ASCII letters, digits, '-' and '_' stay, white space
// becomes '_', everything else '-'; one output character per input character.
std::string sanitize(std::string_view text);

// Display name of a session: control characters dropped, at most 200 characters, white space
// trimmed.
std::string clean_session_name(std::string_view text);

// The home folder: $HOME when set and not empty, else the user database; nothing when neither has
// one.
std::expected<std::filesystem::path, std::string> home_dir();

// The names of the levels of `dir` below the library root, when `dir` lies below it (compared
// lexically, after making it absolute); none otherwise.
std::optional<std::vector<std::string>> names_below_root(const std::filesystem::path& dir);

// Opens a folder of the library without following any link below the library root, so that a
// linked course or session folder is refused (Kind::Link) just as if it were not there. The root
// itself is found from the home folder and may be reached through links. A folder outside the root
// (only tests use one) is reached through its parent, and its own last level is not followed.
marrowby_lib::common::LibraryResult<marrowby_lib::common::UniqueFd> open_library_folder(
    const std::filesystem::path& dir);

// open_library_folder for a session folder, its failure as library_error_text of `dir`
// ("/…/session: symbolic link not followed").
std::expected<marrowby_lib::common::UniqueFd, std::string> open_session_folder(
    const std::filesystem::path& dir);

// A failure of the library-file helpers at `p` as a message: the file system's own text, or the
// path followed by what was refused ("/…/deck.pdf.text.json: symbolic link not followed").
std::string library_error_text(const std::filesystem::path& p,
                               const marrowby_lib::common::LibraryFileError& error);

// Path text for JSON and messages: invalid UTF-8 replaced with U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace marrowby_lib::paths
