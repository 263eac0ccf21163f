#include "mcp/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp::fs {

using marrowby_common::os_error_text;

bool metadata_ok(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!marrowby_json::utf8::is_valid_utf8(*bytes))
    return std::unexpected(std::string(kInvalidUtf8Text));
  return bytes;
}

std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(os_error_text(errno));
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
