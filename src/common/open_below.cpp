#include "common/open_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/os_error.h"

namespace marrowby_lib::common {

namespace {

using Kind = LibraryFileError::Kind;

// A path as words: a NUL byte shows as "\0".
std::string to_shown(std::string_view path) {
  std::string shown;
  for (const char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::unexpected<LibraryFileError> refused(Kind kind) {
  return std::unexpected(LibraryFileError{.kind = kind});
}
std::unexpected<LibraryFileError> system_error(int err) {
  return std::unexpected(LibraryFileError{.kind = Kind::System, .os_errno = err});
}

// The type of `name` in `dir`, the entry itself and not what a link points to. A link is refused
// here, so the open that follows can only meet one if the entry was swapped in between, which
// O_NOFOLLOW then catches.
LibraryResult<struct stat> entry_status(int dir, std::string_view name) {
  if (!is_single_name(name)) return refused(Kind::BadName);
  struct stat st;
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return system_error(errno);
  if (S_ISLNK(st.st_mode)) return refused(Kind::Link);
  return st;
}

// Opens one folder level below `dir`.
LibraryResult<UniqueFd> open_folder_at(int dir, std::string_view name) {
  auto st = entry_status(dir, name);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return refused(Kind::NotFolder);
  int fd =
      ::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_DIRECTORY a link that replaced the folder shows as "not a directory".
    if (errno == ENOTDIR || errno == ELOOP) return refused(Kind::NotFolder);
    return system_error(errno);
  }
  return UniqueFd(fd);
}

// The folder holding the last name: `base` itself (borrowed) or an opened one (owned in `holder`).
LibraryResult<int> parent_of_last(int base, Names names, UniqueFd& holder) {
  int dir = base;
  for (size_t k = 0; k + 1 < names.size(); ++k) {
    auto next = open_folder_at(dir, names[k]);
    if (!next) return std::unexpected(next.error());
    holder = std::move(*next);
    dir = holder.get();
  }
  return dir;
}

}  // namespace

std::string LibraryFileError::message() const {
  switch (kind) {
    case Kind::System:
      return os_error_text(os_errno);
    case Kind::BadName:
      return "invalid file name";
    case Kind::Link:
      return "symbolic link not followed";
    case Kind::NotFolder:
      return "not a folder";
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::TooLarge:
      return fmt::format("file is larger than {} bytes", cap);
  }
  return "unknown error";
}

bool is_single_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string nul_in_path(std::string_view path) {
  const size_t nul = path.find('\0');
  if (nul == std::string_view::npos) return {};
  return fmt::format("the path \"{}\" holds a NUL byte (after \"{}\"); no file can be named so",
                     to_shown(path), to_shown(path.substr(0, nul)));
}

std::optional<std::vector<std::string>> names_below(const std::filesystem::path& base,
                                                    const std::filesystem::path& path) {
  if (!nul_in_path(base.native()).empty() || !nul_in_path(path.native()).empty())
    return std::nullopt;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  const std::filesystem::path top = std::filesystem::absolute(base, ec).lexically_normal();
  if (ec) return std::nullopt;
  auto fi = full.begin();
  for (auto bi = top.begin(); bi != top.end(); ++bi, ++fi) {
    if (bi->empty()) continue;  // a trailing separator
    if (fi == full.end() || *fi != *bi) return std::nullopt;
  }
  std::vector<std::string> names;
  for (; fi != full.end(); ++fi)
    if (!fi->empty()) names.push_back(fi->native());
  return names;
}

LibraryResult<UniqueFd> open_base_folder(const std::filesystem::path& path) {
  if (!nul_in_path(path.native()).empty()) return refused(Kind::BadName);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  return UniqueFd(fd);
}

LibraryResult<UniqueFd> open_folder_below(int base, Names names) {
  if (names.empty()) {
    int fd = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return UniqueFd(fd);
  }
  UniqueFd holder;
  auto dir = parent_of_last(base, names, holder);
  if (!dir) return std::unexpected(dir.error());
  return open_folder_at(*dir, names.back());
}

LibraryResult<UniqueFd> open_file_below(int base, Names names) {
  if (names.empty()) return refused(Kind::BadName);
  UniqueFd holder;
  auto dir = parent_of_last(base, names, holder);
  if (!dir) return std::unexpected(dir.error());
  // Checked before opening: opening a device can have effects of its own, a FIFO can block.
  auto st = entry_status(*dir, names.back());
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return system_error(EISDIR);  // as reading a folder would say
  if (!S_ISREG(st->st_mode)) return refused(Kind::NotRegular);
  int fd = ::openat(*dir, std::string(names.back()).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refused(Kind::Link);
    return system_error(errno);
  }
  UniqueFd file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return system_error(errno);
  if (!S_ISREG(opened.st_mode)) return refused(Kind::NotRegular);
  return file;
}

LibraryResult<struct stat> status_below(int base, Names names) {
  if (names.empty()) {
    struct stat st;
    if (::fstat(base, &st) != 0) return system_error(errno);
    return st;
  }
  UniqueFd holder;
  auto dir = parent_of_last(base, names, holder);
  if (!dir) return std::unexpected(dir.error());
  return entry_status(*dir, names.back());
}

LibraryResult<void> read_all_into(int fd, size_t cap, std::string& bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return refused(Kind::NotRegular);
  const auto too_large = [cap] {
    return std::unexpected(LibraryFileError{.kind = Kind::TooLarge, .cap = cap});
  };
  if (st.st_size > 0 && static_cast<uintmax_t>(st.st_size) > cap) return too_large();
  // Read straight into the buffer, whose bytes are never cleared first. The first room is one byte
  // past the size, so a file read to its end needs no second one; a file that grows while it is
  // read grows the room, never past one byte beyond the cap.
  const size_t ceiling = cap == SIZE_MAX ? cap : cap + 1;
  const size_t first = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  size_t room = std::min(first, ceiling);
  size_t len = 0;
  int failure = 0;
  bool over = false;
  const auto fill = [&](char* data, size_t) {
    while (len < room) {
      const ssize_t n = ::read(fd, data + len, room - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    return len;
  };
  bytes.clear();
  for (;;) {
    bytes.resize_and_overwrite(room, fill);
    if (failure != 0) return system_error(failure);
    if (len < room) break;  // the end of the file
    if (len >= ceiling) {
      over = true;
      break;
    }
    room = std::min(ceiling, std::max<size_t>(4096, len * 2));
  }
  if (over || len > cap) return too_large();
  return {};
}

LibraryResult<std::string> read_all(int fd, size_t cap) {
  std::string bytes;
  auto read = read_all_into(fd, cap, bytes);
  if (!read) return std::unexpected(read.error());
  return bytes;
}

LibraryResult<std::vector<FolderEntry>> list_folder(UniqueFd folder) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return system_error(errno);
  folder.release();  // owned by `dir` now
  std::vector<FolderEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        break;
      }
      is_folder = S_ISDIR(st.st_mode);
    }
    entries.push_back(FolderEntry{std::string(name), is_folder});
  }
  ::closedir(dir);
  if (err != 0) return system_error(err);
  return entries;
}

LibraryResult<std::string> read_file_below(int base, Names names, size_t cap) {
  auto file = open_file_below(base, names);
  if (!file) return std::unexpected(file.error());
  return read_all(file->get(), cap);
}

}  // namespace marrowby_lib::common
