// NoFollowFolder: an open folder whose files are reached relative to it and never through a
// symbolic link, at any level below it. Files are opened only when they are regular files, and
// without blocking: a FIFO, device or socket in a file's place is refused from its status before
// anything opens it, and checked again on the opened descriptor. Refusals are I/O errors of kind
// InvalidInput with the texts kLinkNotFollowedText and kNotRegularFileText; a missing entry is the
// system's ENOENT error.
#pragma once

#include <string>

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/directory/mmap_directory.h"

namespace kestrow::files::directory {

class NoFollowFolder {
 public:
  // Takes over `fd`, an open folder.
  explicit NoFollowFolder(int fd) : fd_(fd) {}
  ~NoFollowFolder();
  NoFollowFolder(const NoFollowFolder&) = delete;
  NoFollowFolder& operator=(const NoFollowFolder&) = delete;

  int fd() const { return fd_; }

  // The folder that holds the last name of `path`, opened level by level, and that name.
  class Parent {
   public:
    Parent(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
    Parent(Parent&& other) noexcept;
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    Parent& operator=(Parent&& other) noexcept;
    ~Parent();
    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }

   private:
    int fd_;
    bool owned_;
    std::string name_;
  };
  IoResult<Parent> parent(const Path& path) const;

  // Opens the regular file `path` with `flags` (O_RDONLY, O_WRONLY | O_CREAT, ...; O_NOFOLLOW,
  // O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added) and returns the descriptor, which the caller
  // owns. A file that is to be created may be missing; any other entry must be a regular file.
  IoResult<int> open_file(const Path& path, int flags) const;

  // Whether anything (a link or special file included) has the name `path`; a link on the way
  // to it means it is not there.
  IoResult<bool> exists(const Path& path) const;

 private:
  int fd_;
};

kestrow_common::IoError link_not_followed_error();
kestrow_common::IoError not_regular_file_error();

}  // namespace kestrow::files::directory
