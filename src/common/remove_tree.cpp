#include "common/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/open_below.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace marrowby_lib::common {
namespace {

// The names in an open folder, or the errno of listing it (its own descriptor stays open).
std::expected<std::vector<std::string>, int> entry_names(int folder) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(d);
  if (error != 0) return std::unexpected(error);
  return names;
}

UniqueFd open_folder_at(int parent, const std::string& name) {
  return UniqueFd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

int remove_folder_at(int parent, const std::string& name);

// Removes one entry of `parent`, whatever it is. Unlinking never follows a link; only a folder
// refuses it (EISDIR), and is then emptied through a descriptor of its own and removed. When the
// entry changes kind between the two, the next round takes it as it is now.
int remove_entry_at(int parent, const std::string& name) {
  for (int round = 0; round < 8; ++round) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    const int removed = remove_folder_at(parent, name);
    if (removed != ENOTDIR && removed != ELOOP) return removed;
  }
  return EAGAIN;
}

int remove_all_entries(int folder) {
  auto names = entry_names(folder);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (const int error = remove_entry_at(folder, name); error != 0) return error;
  }
  return 0;
}

// 0, or why the folder `name` of `parent` could not be removed (ENOTDIR or ELOOP when it is not
// a folder).
int remove_folder_at(int parent, const std::string& name) {
  {
    const UniqueFd folder = open_folder_at(parent, name);
    if (!folder) return errno == ENOENT ? 0 : errno;
    if (const int error = remove_all_entries(folder.get()); error != 0) return error;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

std::expected<void, std::string> remove_entries(
    int folder, std::optional<std::span<const std::string>> entries) {
  if (!entries) {
    if (const int error = remove_all_entries(folder); error != 0)
      return std::unexpected(os_error_text(error));
    return {};
  }
  for (const std::string& name : *entries) {
    if (!is_single_name(name)) return std::unexpected(os_error_text(EINVAL));
    if (const int error = remove_entry_at(folder, name); error != 0)
      return std::unexpected(os_error_text(error));
  }
  return {};
}

std::expected<void, std::string> remove_tree(int parent, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(os_error_text(EINVAL));
  const int error = remove_folder_at(parent, std::string(name));
  if (error == ELOOP) return std::unexpected(os_error_text(ENOTDIR));
  if (error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace marrowby_lib::common
