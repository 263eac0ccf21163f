/*
 * Resolves a relative path one name at a time with fstatat and openat, so no component is followed
 * as a symbolic link. parent() walks to the folder that holds the last name, and open_file() and
 * exists() then act on that name relative to the descriptor it returns. Where an entry is opened,
 * its status is read first and the open still carries O_NOFOLLOW, so a link swapped in between the
 * two calls is refused as well.
 */
#include "directory/no_follow_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kestrow::files::directory {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

IoError link_not_followed_error() {
  return IoError::make(IoErrorKind::InvalidInput, kLinkNotFollowedText);
}

IoError not_regular_file_error() {
  return IoError::make(IoErrorKind::InvalidInput, kNotRegularFileText);
}

namespace {

bool plain_name(const std::string& name) {
  // An absolute path such as "/a" has "/" as its first part, and "a/" ends in an empty part, so
  // both fail here just as ".." does.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The entry `name` of `dir` itself, never what a link points to.
IoResult<struct stat> entry_status(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return st;
}

}  // namespace

// An unowned Parent borrows this descriptor, so the folder must outlive it.
NoFollowFolder::~NoFollowFolder() { ::close(fd_); }

NoFollowFolder::Parent::Parent(Parent&& other) noexcept
    : fd_(other.fd_), owned_(std::exchange(other.owned_, false)), name_(std::move(other.name_)) {}

NoFollowFolder::Parent& NoFollowFolder::Parent::operator=(Parent&& other) noexcept {
  if (this != &other) {
    // The walk in parent() relies on this to close each level it opened as it moves to the next.
    if (owned_) ::close(fd_);
    fd_ = other.fd_;
    owned_ = std::exchange(other.owned_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NoFollowFolder::Parent::~Parent() {
  if (owned_) ::close(fd_);
}

IoResult<NoFollowFolder::Parent> NoFollowFolder::parent(const Path& path) const {
  std::vector<std::string> names;
  for (const auto& part : path) names.push_back(part.native());
  for (const auto& name : names) {
    if (!plain_name(name)) {
      return std::unexpected(IoError::make(
          IoErrorKind::InvalidInput, "Path " + path.native() + " is not a plain relative path."));
    }
  }
  // An empty path has no parts, and names.back() below needs at least one.
  if (names.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  Parent at(fd_, false, names.back());
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto st = entry_status(at.fd(), names[i].c_str());
    if (!st) return std::unexpected(std::move(st.error()));
    if (S_ISLNK(st->st_mode)) return std::unexpected(link_not_followed_error());
    if (!S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    const int next =
        ::openat(at.fd(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP) return std::unexpected(link_not_followed_error());
      return std::unexpected(IoError::from_errno(errno));
    }
    // The old level is closed only here, after openat has used it. For "a/b/c" this opens a, then
    // b relative to a, closes a, and returns b with the name "c".
    at = Parent(next, true, names.back());
  }
  return at;
}

IoResult<int> NoFollowFolder::open_file(const Path& path, int flags) const {
  auto at = parent(path);
  if (!at) return std::unexpected(std::move(at.error()));
  // Looked at before it is opened: opening a device can act on it, opening a FIFO can wait.
  if (auto st = entry_status(at->fd(), at->name())) {
    if (S_ISLNK(st->st_mode)) return std::unexpected(link_not_followed_error());
    if (S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular_file_error());
  } else if (!(st.error().os_code == ENOENT && (flags & O_CREAT))) {
    return std::unexpected(std::move(st.error()));
  }
  const int fd =
      ::openat(at->fd(), at->name(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(link_not_followed_error());
    return std::unexpected(IoError::from_errno(errno));
  }
  // The name may refer to something else by now, so the type is taken from the descriptor itself.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_file_error());
  }
  return fd;
}

IoResult<bool> NoFollowFolder::exists(const Path& path) const {
  auto at = parent(path);
  if (!at) {
    const auto& e = at.error();
    // A refused link and a malformed path share the kind InvalidInput, so only the text tells them
    // apart: the link gives false, while "../x" stays an error.
    if (e.os_code == ENOENT || e.os_code == ENOTDIR || e.message == kLinkNotFollowedText)
      return false;
    return std::unexpected(std::move(at.error()));
  }
  auto st = entry_status(at->fd(), at->name());
  if (st) return true;
  if (st.error().os_code == ENOENT || st.error().os_code == ENOTDIR) return false;
  return std::unexpected(std::move(st.error()));
}

}  // namespace kestrow::files::directory
