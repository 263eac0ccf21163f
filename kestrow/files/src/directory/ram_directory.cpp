/*
 * Keeps a directory's files in memory as a map from path to bytes. The map, the sync count, the
 * watchers and the held locks live in one Inner, which copies of the directory, its writers and
 * its lock guards share. open_write() reserves a name and hands out a writer whose bytes become
 * visible at a flush, while atomic_write() replaces the whole entry in one step. Files and locks
 * have separate mutexes, so waiting for a directory lock does not hold up file access.
 */
#include "kestrow/files/directory/ram_directory.h"

#include <condition_variable>
#include <map>
#include <set>
#include <shared_mutex>

#include "kestrow/files/directory/watch_event_router.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::files::directory {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

// Held by shared_ptr, so a writer or lock guard stays usable after the directory that made it is
// gone.
struct RamDirectory::Inner {
  mutable std::shared_mutex mutex;
  std::map<Path, OwnedBytes> files;
  uint64_t syncs = 0;
  WatchCallbackList watchers;

  // std::condition_variable works only with std::mutex, so the shared_mutex above could not serve
  // here.
  std::mutex lock_mutex;
  std::condition_variable lock_released;
  std::set<Path> held_locks;
};

namespace {

// Publishes its bytes under the name at every flush and at termination.
class RamWriter final : public kestrow_common::TerminatingWrite {
 public:
  RamWriter(std::shared_ptr<RamDirectory::Inner> inner, Path path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    // Goes to a private buffer without locking; readers see none of it before flush().
    data_.insert(data_.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override {
    std::unique_lock lock(inner_->mutex);
    // Copies data_ and keeps it, because each flush publishes the content from the start: write
    // "ab", flush, write "c", flush gives "ab" and then "abc".
    inner_->files[path_] = OwnedBytes::from_vector(data_);
    return {};
  }
  IoResult<void> terminate_ref() override { return flush(); }

 private:
  std::shared_ptr<RamDirectory::Inner> inner_;
  Path path_;
  std::vector<uint8_t> data_;
};

class RamLockGuard final : public DirectoryLock::Guard {
 public:
  RamLockGuard(std::shared_ptr<RamDirectory::Inner> inner, Path path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  ~RamLockGuard() override {
    {
      std::lock_guard lock(inner_->lock_mutex);
      inner_->held_locks.erase(path_);
    }
    // Wakes all waiters because they may want different paths; a single wake-up could go to one
    // whose path is still held. The mutex is already released, so they can take it at once.
    inner_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<RamDirectory::Inner> inner_;
  Path path_;
};

}  // namespace

RamDirectory::RamDirectory() : inner_(std::make_shared<Inner>()) {}

uint64_t RamDirectory::total_mem_usage() const {
  std::shared_lock lock(inner_->mutex);
  uint64_t n = 0;
  // Counts published bytes only, not those still in a writer's buffer.
  for (const auto& [p, b] : inner_->files) n += b.len();
  return n;
}

uint64_t RamDirectory::sync_count() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->syncs;
}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  // The copy shares Inner, so a change made through either one shows in both.
  return std::make_unique<RamDirectory>(*this);
}

std::string RamDirectory::debug_string() const { return "RamDirectory"; }

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const Path& path) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->files.find(path);
  if (it == inner_->files.end())
    return std::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
  return it->second.into_handle();
}

std::expected<void, DeleteError> RamDirectory::delete_file(const Path& path) const {
  std::unique_lock lock(inner_->mutex);
  if (inner_->files.erase(path) == 0) {
    return std::unexpected(DeleteError(DeleteError::FileDoesNotExist{path}));
  }
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const Path& path) const {
  std::shared_lock lock(inner_->mutex);
  // True from open_write() on, even before the first flush.
  return inner_->files.contains(path);
}

std::expected<WritePtr, OpenWriteError> RamDirectory::open_write(const Path& path) const {
  std::unique_lock lock(inner_->mutex);
  // Check and insertion share one exclusive lock, so of two callers racing for a name only one
  // gets a writer.
  if (inner_->files.contains(path)) {
    return std::unexpected(OpenWriteError(OpenWriteError::FileAlreadyExists{path}));
  }
  // The name is taken at once, as a created file would be.
  inner_->files[path] = OwnedBytes();
  return WritePtr(std::make_unique<RamWriter>(inner_, path), kWriteBufferSize);
}

std::expected<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const Path& path) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->files.find(path);
  if (it == inner_->files.end())
    return std::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
  return it->second.to_vector();
}

IoResult<void> RamDirectory::atomic_write(const Path& path, std::span<const uint8_t> data) const {
  {
    std::unique_lock lock(inner_->mutex);
    inner_->files[path] = OwnedBytes::from_vector(std::vector<uint8_t>(data.begin(), data.end()));
  }
  // Runs after the lock is released: waiting with it held could hang on a callback that reads this
  // directory. The whole path must match, so "sub/meta.json" notifies nobody.
  if (path == Path("meta.json")) (void)inner_->watchers.broadcast().wait();
  return {};
}

IoResult<void> RamDirectory::sync_directory() const {
  std::unique_lock lock(inner_->mutex);
  // Memory has nothing to sync, so the call is only counted, for sync_count().
  inner_->syncs += 1;
  return {};
}

std::expected<DirectoryLock, LockError> RamDirectory::acquire_lock(const Lock& lock) const {
  {
    std::unique_lock guard(inner_->lock_mutex);
    if (lock.is_blocking) {
      // wait() gives up the mutex while asleep, which lets a guard's destructor erase its path.
      // The condition is tested again on each wake-up, so the release of another path sends this
      // caller back to sleep.
      inner_->lock_released.wait(guard,
                                 [&] { return !inner_->held_locks.contains(lock.filepath); });
    } else if (inner_->held_locks.contains(lock.filepath)) {
      return std::unexpected(LockError(LockError::LockBusy{}));
    }
    // Still under the mutex that covered the check, so a path has at most one holder.
    inner_->held_locks.insert(lock.filepath);
  }
  return DirectoryLock(std::make_unique<RamLockGuard>(inner_, lock.filepath));
}

Result<WatchHandle> RamDirectory::watch(WatchCallback callback) const {
  return inner_->watchers.subscribe(std::move(callback));
}

}  // namespace kestrow::files::directory
