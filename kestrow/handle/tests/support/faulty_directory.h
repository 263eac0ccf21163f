// A directory that fails on request, in front of a real one, for the fault sweeps of the engine and
// of the lecture index.
//
// Every write, sync and rename that reaches the folder is a numbered fault point of its kind:
//   write:  each write of a file's write pointer; the data of each atomic_write;
//   sync:   each termination of a write pointer (the file's fsync), each sync_directory and the
//           sync of each atomic_write's temporary file;
//   rename: the rename that ends each atomic_write.
// A plan makes the Nth point of one kind fail once with EIO (a failing write lets half its bytes
// through first, as a torn write does), or fills the disk: writes past a byte budget fail with
// ENOSPC after a short write up to the budget. A failing atomic_write leaves the old file as it
// was, as the real one does. Reads, deletes, locks and watches pass through untouched.
//
// The plan is shared by every clone of the directory and by the write pointers it handed out, and
// may be changed while writers run on other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrow/files/directory/directory.h"

namespace kestrow::testing {

enum class FaultKind { Write, Sync, Rename };
const char* fault_kind_name(FaultKind kind);

class FaultPlan {
 public:
  // The Nth (1-based) point of `kind` from now on fails, once; the counters start again.
  void fail_nth(FaultKind kind, uint64_t n);
  // Every write past `bytes` more bytes fails with ENOSPC; the counters start again.
  void fill_disk_after(uint64_t bytes);
  // No more faults (the counters go on).
  void clear();

  // Points passed since the last change of the plan.
  uint64_t points(FaultKind kind) const;
  // The byte offset (counted from the last change of the plan) at which each write began.
  std::vector<uint64_t> write_starts() const;
  // Whether a fault was injected since the last change of the plan.
  bool fired() const;

  // For the directory: passes one point; the error to report when it fails. `allowed` is set to
  // how many of `bytes` bytes may still be written (all of them when the point does not fail).
  std::optional<kestrow_common::IoError> pass(FaultKind kind, uint64_t bytes = 0,
                                              uint64_t* allowed = nullptr);

 private:
  void restart();

  mutable std::mutex mutex_;
  std::optional<FaultKind> fail_kind_;
  uint64_t fail_at_ = 0;
  std::optional<uint64_t> disk_budget_;
  uint64_t counts_[3] = {0, 0, 0};
  uint64_t bytes_ = 0;
  std::vector<uint64_t> write_starts_;
  bool fired_ = false;
};

class FaultyDirectory final : public files::directory::Directory {
 public:
  FaultyDirectory(std::unique_ptr<files::directory::Directory> inner,
                  std::shared_ptr<FaultPlan> plan);

  std::unique_ptr<files::directory::Directory> box_clone() const override;
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const files::directory::FileHandle>,
                files::directory::OpenReadError>
  get_file_handle(const files::directory::Path& path) const override;
  std::expected<void, files::directory::DeleteError> delete_file(
      const files::directory::Path& path) const override;
  std::expected<bool, files::directory::OpenReadError> exists(
      const files::directory::Path& path) const override;
  std::expected<files::directory::WritePtr, files::directory::OpenWriteError> open_write(
      const files::directory::Path& path) const override;
  std::expected<std::vector<uint8_t>, files::directory::OpenReadError> atomic_read(
      const files::directory::Path& path) const override;
  files::directory::IoResult<void> atomic_write(const files::directory::Path& path,
                                                std::span<const uint8_t> data) const override;
  files::directory::IoResult<void> sync_directory() const override;
  std::expected<files::directory::DirectoryLock, files::directory::LockError> acquire_lock(
      const files::directory::Lock& lock) const override;
  Result<files::directory::WatchHandle> watch(
      files::directory::WatchCallback callback) const override;

 private:
  std::shared_ptr<const files::directory::Directory> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

// Whether an engine error's text names the system error `err`, in its display form ("... (os
// error 5)") or its debug form ("Os { code: 5, ...").
bool names_os_error(const std::string& text, int err);

// The files of the index folder that its meta.json does not use: neither meta.json, the managed
// list, a lock file nor a file of one of its segments.
std::set<std::string> unused_index_files(const std::filesystem::path& folder);

}  // namespace kestrow::testing
