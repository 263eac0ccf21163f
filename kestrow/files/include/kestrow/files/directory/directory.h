// Directory: the engine's only view of an index folder.
//
// Paths are relative to the folder. Implementations are cheap handles over shared state and safe to
// share between threads. Files are written once (create-new) through a buffered write pointer that
// must be terminated; small whole files are replaced with atomic_write. Locks are held while their
// guard lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestrow/files/directory/error.h"
#include "kestrow/files/error.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/writer.h"

namespace kestrow::files::directory {

using kestrow_common::FileHandle;
using kestrow_common::FileSlice;
using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

// The write pointer: an 8192-byte buffered writer over a boxed terminating writer.
using WritePtr = kestrow_common::BufWriter<std::unique_ptr<kestrow_common::TerminatingWrite>>;
inline constexpr size_t kWriteBufferSize = 8192;

// A named lock of an index folder: the lock file and whether acquiring waits for the holder.
struct Lock {
  Path filepath;
  bool is_blocking = false;
};
// ".kestrow-writer.lock", non-blocking: a second writer fails at once with LockBusy.
const Lock& INDEX_WRITER_LOCK();
// ".kestrow-meta.lock", blocking: waits for the holder.
const Lock& META_LOCK();

// Held lock; released when dropped (or reset).
class DirectoryLock {
 public:
  struct Guard {
    virtual ~Guard() = default;
  };
  DirectoryLock() = default;
  explicit DirectoryLock(std::unique_ptr<Guard> guard) : guard_(std::move(guard)) {}
  bool is_held() const { return guard_ != nullptr; }
  void release() { guard_.reset(); }

 private:
  std::unique_ptr<Guard> guard_;
};

// A callback of the metadata watcher; may run on any thread.
using WatchCallback = std::function<void()>;
// Keeps its callback subscribed while it lives.
using WatchHandle = std::shared_ptr<WatchCallback>;

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug_string() const = 0;

  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const = 0;
  // The whole file as a slice; by default get_file_handle then a slice over it.
  virtual std::expected<FileSlice, OpenReadError> open_read(const Path& path) const;
  virtual std::expected<void, DeleteError> delete_file(const Path& path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(const Path& path) const = 0;
  virtual std::expected<WritePtr, OpenWriteError> open_write(const Path& path) const = 0;
  virtual std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const Path& path) const = 0;
  virtual IoResult<void> atomic_write(const Path& path, std::span<const uint8_t> data) const = 0;
  virtual IoResult<void> sync_directory() const = 0;
  virtual std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  virtual Result<WatchHandle> watch(WatchCallback callback) const = 0;
  // Removes the temporary files (".tmp" and six letters or digits) of atomic writes that the end of
  // their process interrupted. Only the holder of the index's writer lock calls it, so that no
  // atomic write of the index is under way. A directory without such files has nothing to do.
  virtual IoResult<void> remove_atomic_write_leftovers() const { return {}; }
};

}  // namespace kestrow::files::directory
