#include "mcp/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/library_files.h"
#include "common/os_error.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp::fs {

namespace {

namespace files = marrowby_common;
using marrowby_common::os_error_text;

files::Names names_of(Below below) { return files::Names(below.begin(), below.size()); }

// Files are read whole, whatever their size: only regular files are read, so every read ends.
constexpr size_t kNoCap = SIZE_MAX;

}  // namespace

bool metadata_ok(const std::filesystem::path& root, Below below) {
  if (below.size() == 0) {
    struct stat st;
    return ::stat(root.c_str(), &st) == 0;
  }
  auto base = files::open_base_folder(root);
  return base && files::status_below(base->get(), names_of(below)).has_value();
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& root, Below below) {
  auto base = files::open_base_folder(root);
  if (!base) return std::unexpected(base.error().message());
  auto bytes = files::read_file_below(base->get(), names_of(below), kNoCap);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& root, Below below) {
  auto bytes = read_bytes(root, below);
  if (!bytes) return bytes;
  if (!marrowby_json::utf8::is_valid_utf8(*bytes))
    return std::unexpected(std::string(kInvalidUtf8Text));
  return bytes;
}

std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& root,
                                                           Below below) {
  auto base = files::open_base_folder(root);
  if (!base) return std::unexpected(base.error().message());
  auto folder = files::open_folder_below(base->get(), names_of(below));
  if (!folder) return std::unexpected(folder.error().message());
  DIR* dir = ::fdopendir(folder->get());
  if (dir == nullptr) return std::unexpected(os_error_text(errno));
  folder->release();  // owned by `dir` now
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(os_error_text(err));
      return entries;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (ent->d_type != DT_UNKNOWN) {
      is_dir = ent->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(os_error_text(err));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::move(name), is_dir});
  }
}

}  // namespace marrowby_mcp::fs
