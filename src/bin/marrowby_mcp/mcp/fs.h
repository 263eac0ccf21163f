#pragma once
// The few file-system reads the assistant server makes, each reporting a failure as its I/O error
// text ("No such file or directory (os error 2)", or "stream did not contain valid UTF-8" for text
// that is not UTF-8). A place is the library root and the names below it. The root is opened as it
// is found (it may itself be a link); below it nothing is followed: a link at any level counts as
// absent, as the folder listings treat links, and only regular files are read, without blocking, so
// a FIFO or a device gives a read error ("not a regular file"). Nothing here writes, creates or
// caches anything. The library's folder listings are library_files::list_subfolders.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "library_files/event_lines.h"

namespace marrowby_mcp::fs {

using Below = std::initializer_list<std::string_view>;

// True when the metadata of the place can be read: for no names the root's (following a link
// there), else the named entry's, reached without following any link and not a link itself.
bool metadata_ok(const std::filesystem::path& root, Below below);

// The whole regular file as bytes.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& root, Below below);

// The whole regular file as UTF-8 text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& root, Below below);

// The text of a file that is not UTF-8, as every reader of the library says it.
inline constexpr std::string_view kInvalidUtf8Text = marrowby_lib::library_files::kNotUtf8Text;

}  // namespace marrowby_mcp::fs
