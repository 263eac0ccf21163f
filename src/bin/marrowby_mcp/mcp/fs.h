#pragma once
// The few file-system reads the assistant server makes, each reporting a failure as its I/O error
// text
// ("No such file or directory (os error 2)", or "stream did not contain valid UTF-8" for text that
// is not UTF-8). Nothing here writes, creates or caches anything.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace marrowby_mcp::fs {

// True when the path's metadata can be read (symbolic links are followed).
bool metadata_ok(const std::filesystem::path& path);

// The whole file as bytes.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

struct DirEntry {
  std::string name;  // raw bytes of the entry's name
  bool is_dir;       // the entry's own type; a link to a folder is not a folder
};

// The entries of a folder in the order the system lists them, without "." and "..".
std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& path);

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace marrowby_mcp::fs
