#include "index/library_fs.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

using marrowby_common::os_error_text;
using marrowby_common::UniqueFd;

// The kept subfolder names of an open folder, sorted; takes the descriptor over.
std::expected<std::vector<std::string>, std::string> subdirs_of(UniqueFd folder) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return std::unexpected(os_error_text(errno));
  folder.release();  // owned by `dir` now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name.starts_with('.')) continue;  // also "." and ".."
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir && marrowby_json::utf8::is_valid_utf8(name)) names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(os_error_text(err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_subdirs(
    const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::vector<std::string>{};
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return subdirs_of(UniqueFd(fd));
}

std::expected<std::vector<std::string>, std::string> list_subdirs_below(
    int base, marrowby_common::Names names) {
  if (!marrowby_common::status_below(base, names)) return std::vector<std::string>{};
  auto folder = marrowby_common::open_folder_below(base, names);
  if (!folder) {
    // Listing something that is not a folder fails as the system says it.
    if (folder.error().kind == marrowby_common::LibraryFileError::Kind::NotFolder) {
      return std::unexpected(os_error_text(ENOTDIR));
    }
    return std::unexpected(folder.error().message());
  }
  return subdirs_of(std::move(*folder));
}

std::optional<int64_t> mtime_secs(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::optional<int64_t> file_mtime_secs(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return mtime_secs(st);
}

}  // namespace marrowby_lib::index
