// RamDirectory: an in-memory directory for tests. Clones share the files. A written file becomes
// visible at flush/termination; locks are held per directory state; watchers run when "meta.json"
// is replaced through atomic_write.
#pragma once

#include "kestrow/files/directory/directory.h"

namespace kestrow::files::directory {

class RamDirectory final : public Directory {
 public:
  RamDirectory();

  // Number of bytes stored over all files.
  uint64_t total_mem_usage() const;
  // Number of sync_directory calls so far (for tests of durability steps).
  uint64_t sync_count() const;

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

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace kestrow::files::directory
