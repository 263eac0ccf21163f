#pragma once
// Opening what lies below a folder of the library without ever leaving it. A place is given as an
// open base folder and a list of names, one per level; each level is opened relative to the one
// before with O_NOFOLLOW, so a symbolic link at any level is refused, never followed, and a name
// can never climb out ("..", "/" and NUL are refused). Files are opened only when they are regular
// files, without blocking (a FIFO or a device is refused before it is opened), and read whole up
// to a cap. Nothing here creates, changes or caches anything.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace marrowby_lib::common {

// Why a place below the base could not be opened or read.
struct LibraryFileError {
  enum class Kind {
    System,      // the operating system refused; `os_errno` tells why (missing: ENOENT)
    BadName,     // a name is empty, ".", "..", or holds "/" or NUL
    Link,        // a name is a symbolic link
    NotFolder,   // a name that must be a folder is something else
    NotRegular,  // the file asked for is a FIFO, a device or a socket (a folder: EISDIR)
    TooLarge,    // the file holds more bytes than the cap
  };
  Kind kind = Kind::System;
  int os_errno = 0;  // Kind::System only
  size_t cap = 0;    // Kind::TooLarge only

  // "No such file or directory (os error 2)" for System; a fixed text for the others
  // ("symbolic link not followed", "not a regular file", ...).
  std::string message() const;
};

template <class T>
using LibraryResult = std::expected<T, LibraryFileError>;

using Names = std::span<const std::string_view>;

// True for a name that stands for one entry of its folder: not empty, not "." or "..", and
// without "/" or NUL.
bool is_single_name(std::string_view name);

// Why `path` names nothing: it holds a NUL byte, where the system would end it and drop what
// follows unseen ("…/Physics\0/../../x" would name "…/Physics"). Empty for any other path.
std::string nul_in_path(std::string_view path);

// The names of the levels of `path` below `base`, compared lexically (both made absolute and
// normal; nothing is resolved); none when `path` does not lie at or below `base`, or either holds
// a NUL byte.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& base,
                                                    const std::filesystem::path& path);

// Opens the folder at `path` itself, following links: the base may live anywhere. A path holding
// a NUL byte is refused as a bad name.
LibraryResult<UniqueFd> open_base_folder(const std::filesystem::path& path);

// Opens the folder `names` below `base`; no names reopens `base` itself.
LibraryResult<UniqueFd> open_folder_below(int base, Names names);

// Opens the regular file `names` below `base` read-only and without blocking. `names` must not be
// empty.
LibraryResult<UniqueFd> open_file_below(int base, Names names);

// The status of the entry `names` below `base`, which may be of any type except a link; the folders
// on the way are not followed either. No names gives the status of `base`.
LibraryResult<struct stat> status_below(int base, Names names);

// Reads an open regular file from its current offset to its end; more than `cap` bytes fails with
// TooLarge, before anything is read when the file's size already says so.
LibraryResult<std::string> read_all(int fd, size_t cap);
// The same into `bytes`, whose old content it replaces and whose memory it uses again: a caller
// reading many files keeps one buffer.
LibraryResult<void> read_all_into(int fd, size_t cap, std::string& bytes);

// One entry of a folder listing; `is_folder` is the entry's own type, so a link to a folder is not
// one.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

// The entries of an open folder in the order the system lists them, "." and ".." left out. Takes
// the descriptor over.
LibraryResult<std::vector<FolderEntry>> list_folder(UniqueFd folder);

// open_file_below, then read_all.
LibraryResult<std::string> read_file_below(int base, Names names, size_t cap);

}  // namespace marrowby_lib::common
