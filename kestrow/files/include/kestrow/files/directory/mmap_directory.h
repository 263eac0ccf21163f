// MmapDirectory: the directory over a real folder.
//
// Reads are memory maps shared through a cache of weak references (one mapping per file while any
// view of it lives; empty files are never mapped). Writes go through SafeFileWriter (create-new,
// synced on termination). atomic_write replaces a file through a ".tmp" + 6 letters/digits
// temporary file and a rename. Locks are advisory locks on lock files. Paths must stay inside the
// folder: absolute paths and ".." components are refused.
//
// The strict form (open_strict) is for a folder whose contents others may change: every file is
// reached relative to the open folder without following a symbolic link at any level, and only
// regular files are read, written or locked, each opened without blocking. A link, FIFO, device or
// socket in a file's place is refused with an I/O error of kind InvalidInput whose text is
// kLinkNotFollowedText or kNotRegularFileText (locks: the lock file's name, ": " and that text);
// nothing is ever read or created through a link. Opened read-only, the directory also refuses
// every write, delete and atomic replacement, and creates no lock file: a lock whose file does not
// exist yet is granted at once, since no writer has ever worked in that folder.
#pragma once

#include <optional>

#include "kestrow/files/directory/directory.h"

namespace kestrow::files::directory {

inline constexpr const char* kLinkNotFollowedText = "symbolic link not followed";
inline constexpr const char* kNotRegularFileText = "not a regular file";

// What a strict directory may do to its folder.
enum class FolderAccess { ReadWrite, ReadOnly };

struct CacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;  // cache entries, dead or alive
};

class MmapDirectory final : public Directory {
 public:
  // Over an existing folder.
  static std::expected<MmapDirectory, OpenDirectoryError> open(const Path& directory_path);
  // Over an existing folder; every new mapping is given the madvise(2) advice.
  static std::expected<MmapDirectory, OpenDirectoryError> open_with_madvice(
      const Path& directory_path, int advice);
  // The strict form over the open folder `folder_fd`, which is duplicated (the caller keeps its own
  // descriptor); `shown_path` is the folder's path as the root and in texts. Fails with
  // NotADirectory when the descriptor is not an open folder.
  static std::expected<MmapDirectory, OpenDirectoryError> open_strict(int folder_fd,
                                                                      const Path& shown_path,
                                                                      FolderAccess access);
  // The strict form over the folder at `directory_path`, which must not itself be a link (the
  // folders above it are followed).
  static std::expected<MmapDirectory, OpenDirectoryError> open_strict(const Path& directory_path,
                                                                      FolderAccess access);
  // Over a new temporary folder, removed with the last clone.
  static std::expected<MmapDirectory, OpenDirectoryError> create_from_tempdir();

  const Path& root() const;
  CacheCounters cache_counters() const;
  // Time between two looks at meta.json by the watcher; for tests, before the first watch.
  void set_watch_interval(std::chrono::milliseconds interval) const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const override;
  std::expected<void, DeleteError> delete_file(const Path& path) const override;
  std::expected<bool, OpenReadError> exists(const Path& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const Path& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;
  // The regular files of the folder named like atomic_write's temporary files; links, folders and
  // other names stay.
  IoResult<void> remove_atomic_write_leftovers() const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kestrow::files::directory
