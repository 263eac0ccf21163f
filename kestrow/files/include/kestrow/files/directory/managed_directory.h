// ManagedDirectory: the index folder as the engine sees it.
//
// Wraps a Directory and
//  - records every file the engine writes in ".managed.json" (paths beginning with "." are never
//    recorded), so that garbage collection can later delete the unused ones;
//  - appends the common footer to every file made by open_write and strips and checks it in
//    open_read.
// Only plain file names (one path component, no "..") are recorded or deleted: garbage collection
// deletes what the list names, so nothing outside the folder may get onto it.
// Copies share one set of managed paths.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <span>

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"

namespace kestrow::files::directory {

inline const Path& META_FILEPATH() {
  static const Path p("meta.json");
  return p;
}
inline const Path& MANAGED_FILEPATH() {
  static const Path p(".managed.json");
  return p;
}

struct MetaInformation {
  std::set<Path> managed_paths;
  std::string debug_string() const;
};

// The managed set and its lock, shared by every copy of a ManagedDirectory.
struct SharedMetaInformation {
  mutable std::shared_mutex lock;
  MetaInformation meta;
};

// Whether a path names a file directly inside the folder (one component, not "." or "..").
bool is_plain_file_name(const Path& path);

// Writes the managed set to ".managed.json" of `directory` (compact JSON array and a line feed), by
// atomic write.
kestrow_common::IoResult<void> save_managed_paths(const Directory& directory,
                                                  const std::set<Path>& paths);

class ManagedDirectory final : public Directory {
 public:
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

  // Adds a path to the managed set and saves the list when it is new. Non-managed paths (beginning
  // with ".") succeed without effect; other paths that are not plain file names are refused.
  kestrow_common::IoResult<void> register_file_as_managed(const Path& path) const;
  // The same for several paths at once, with one save of the list for all the new ones: a writer
  // about to create a group of files registers them together. Refuses the whole group, registering
  // nothing, when one of them is refused.
  kestrow_common::IoResult<void> register_files_as_managed(std::span<const Path> paths) const;

  // The managed paths at the time of the call.
  std::set<Path> list_managed_files() const;
  // For garbage collection: the shared set with its lock, and the wrapped directory.
  const std::shared_ptr<SharedMetaInformation>& meta_informations() const { return meta_; }
  const Directory& wrapped() const { return *directory_; }

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const Path& path) const override;
  // Forwarded; refuses anything but a plain file name.
  std::expected<void, DeleteError> delete_file(const Path& path) const override;
  std::expected<bool, OpenReadError> exists(const Path& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const Path& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;
  IoResult<void> remove_atomic_write_leftovers() const override;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory,
                   std::shared_ptr<SharedMetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}
  std::unique_ptr<Directory> directory_;
  std::shared_ptr<SharedMetaInformation> meta_;
};

}  // namespace kestrow::files::directory
