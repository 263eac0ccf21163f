/*
 * Lists a folder's subfolders in byte order and reads modification times as whole seconds. Both
 * listing functions first check that the folder can be looked up, then pass the raw listing to one
 * shared helper, which sorts it or turns its error into text. Nothing is kept between calls.
 */
#include "index/library_fs.h"

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"
#include "library_files/folders.h"

namespace marrowby_lib::index {

namespace {

using marrowby_lib::common::LibraryFileError;

// What the rebuild lists of a folder: real subfolders whose names are UTF-8 and do not begin with
// ".", sorted.
constexpr library_files::FolderFilter kListed = {.visible_only = true, .utf8_only = true};

std::expected<std::vector<std::string>, std::string> sorted(
    marrowby_lib::common::LibraryResult<std::vector<std::string>> names) {
  if (!names) {
    // Listing something that is not a folder fails as the system says it.
    if (names.error().kind == LibraryFileError::Kind::NotFolder) {
      return std::unexpected(marrowby_lib::common::os_error_text(ENOTDIR));
    }
    return std::unexpected(names.error().message());
  }
  // std::string compares by unsigned byte, so "B" sorts before "a" whatever the locale.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_subdirs(
    const std::filesystem::path& folder) {
  struct stat st;
  // A failed lookup, whatever its cause, gives an empty list, so a caller cannot tell a missing
  // folder from an empty one; failures after this point are reported.
  if (::stat(folder.c_str(), &st) != 0) return std::vector<std::string>{};
  auto base = marrowby_lib::common::open_base_folder(folder);
  if (!base) return std::unexpected(base.error().message());
  return sorted(library_files::list_subfolders(base->get(), {}, kListed));
}

std::expected<std::vector<std::string>, std::string> list_subdirs_below(
    int base, marrowby_lib::common::Names names) {
  if (!marrowby_lib::common::status_below(base, names)) return std::vector<std::string>{};
  return sorted(library_files::list_subfolders(base, names, kListed));
}

std::optional<int64_t> mtime_secs(const struct stat& st) {
  // A time of -1 gives nothing, while 0 is kept as 0.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::optional<int64_t> file_mtime_secs(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return mtime_secs(st);
}

}  // namespace marrowby_lib::index
