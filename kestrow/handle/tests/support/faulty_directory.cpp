/*
 * Puts a shared, mutex-guarded plan between callers and a real directory, so that chosen writes,
 * syncs and renames fail. Each such operation first passes through the plan, which counts it and
 * either lets it go on to the inner directory or returns the error to report. Opened files get a
 * wrapping writer that asks the same plan, so directory clones and open writers share one
 * numbering. Setting a new fault restarts the counters, while clearing it keeps them readable. The
 * helpers at the end check the aftermath: which system error a text names, and which files an
 * index folder no longer uses.
 */
#include "support/faulty_directory.h"

#include <algorithm>
#include <cerrno>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/index/index.h"

namespace kestrow::testing {

namespace {

using files::directory::Path;
using kestrow_common::IoError;
using kestrow_common::IoResult;

// The enumerators run from 0 to 2 and index the three counters of the plan; a new kind needs a
// larger array.
size_t index_of(FaultKind kind) { return static_cast<size_t>(kind); }

// The writer behind each write pointer of the faulty directory.
class FaultyWriter final : public kestrow_common::TerminatingWrite {
 public:
  FaultyWriter(std::unique_ptr<kestrow_common::TerminatingWrite> inner,
               std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  // A failing write of 10 bytes under EIO puts 5 into the file and reports the error. Under ENOSPC
  // with room for 4 it returns 4 as a short success.
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    uint64_t allowed = bytes.size();
    auto fault = plan_->pass(FaultKind::Write, bytes.size(), &allowed);
    if (!fault) return inner_->write(bytes);
    // What gets through before the failure is really in the file.
    if (allowed > 0) {
      auto written = inner_->write(bytes.first(static_cast<size_t>(allowed)));
      if (!written) return written;
      // A short write is how a filling disk answers first; the next write gets the error.
      if (fault->os_code == ENOSPC) return *written;
    }
    // Reached for EIO, and for ENOSPC once no room is left.
    return std::unexpected(*fault);
  }
  IoResult<void> flush() override { return inner_->flush(); }
  IoResult<void> terminate_ref() override {
    // On a fault the inner writer is not terminated.
    if (auto fault = plan_->pass(FaultKind::Sync)) return std::unexpected(*fault);
    return inner_->terminate_ref();
  }

 private:
  std::unique_ptr<kestrow_common::TerminatingWrite> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Write:
      return "write";
    case FaultKind::Sync:
      return "sync";
    case FaultKind::Rename:
      return "rename";
  }
  return "?";
}

// The caller must hold the mutex; it is not recursive, so locking here would deadlock. Only the
// counters are reset, not the fault that is set.
void FaultPlan::restart() {
  for (auto& c : counts_) c = 0;
  bytes_ = 0;
  write_starts_.clear();
  fired_ = false;
}

void FaultPlan::fail_nth(FaultKind kind, uint64_t n) {
  std::lock_guard lock(mutex_);
  restart();
  fail_kind_ = kind;
  // Points are counted before the comparison, so the first one is 1 and n = 0 never fires.
  fail_at_ = n;
  // The two sorts of fault exclude each other, so setting one drops the other.
  disk_budget_.reset();
}

void FaultPlan::fill_disk_after(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  restart();
  fail_kind_.reset();
  disk_budget_ = bytes;
}

void FaultPlan::clear() {
  // The counters, offsets and fired flag stay, so a run can still be examined after its faults are
  // switched off.
  std::lock_guard lock(mutex_);
  fail_kind_.reset();
  disk_budget_.reset();
}

uint64_t FaultPlan::points(FaultKind kind) const {
  std::lock_guard lock(mutex_);
  return counts_[index_of(kind)];
}

std::vector<uint64_t> FaultPlan::write_starts() const {
  std::lock_guard lock(mutex_);
  return write_starts_;
}

bool FaultPlan::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::optional<IoError> FaultPlan::pass(FaultKind kind, uint64_t bytes, uint64_t* allowed) {
  std::lock_guard lock(mutex_);
  const uint64_t n = ++counts_[index_of(kind)];
  if (allowed) *allowed = bytes;
  // The offset is taken before this write's own bytes are added, so the first write starts at 0.
  if (kind == FaultKind::Write) write_starts_.push_back(bytes_);
  // An empty fail_kind_ equals no kind. The counter only grows until the next restart, so the
  // fault fires once.
  if (fail_kind_ == kind && n == fail_at_) {
    fired_ = true;
    // Rounded down: of 7 bytes, 3 get through. The running total advances by the same 3.
    if (allowed) *allowed = bytes / 2;
    bytes_ += bytes / 2;
    return IoError::from_errno(EIO);
  }
  // A write that ends exactly on the budget passes. With a budget of 100 and 90 bytes used, a
  // write of 20 fails with room for 10. The total is then 100, so each later non-empty write fails
  // with room 0.
  if (kind == FaultKind::Write && disk_budget_ && bytes_ + bytes > *disk_budget_) {
    fired_ = true;
    // The min keeps the unsigned subtraction from wrapping around.
    const uint64_t room = *disk_budget_ - std::min(bytes_, *disk_budget_);
    if (allowed) *allowed = room;
    bytes_ += room;
    return IoError::from_errno(ENOSPC);
  }
  bytes_ += bytes;
  return std::nullopt;
}

FaultyDirectory::FaultyDirectory(std::unique_ptr<files::directory::Directory> inner,
                                 std::shared_ptr<FaultPlan> plan)
    : inner_(std::move(inner)), plan_(std::move(plan)) {}

std::unique_ptr<files::directory::Directory> FaultyDirectory::box_clone() const {
  // The copy shares the inner directory and the plan through their shared pointers, so a clone's
  // operations count in the same numbering.
  return std::make_unique<FaultyDirectory>(*this);
}

std::string FaultyDirectory::debug_string() const {
  return "FaultyDirectory(" + inner_->debug_string() + ")";
}

std::expected<std::shared_ptr<const files::directory::FileHandle>, files::directory::OpenReadError>
FaultyDirectory::get_file_handle(const Path& path) const {
  return inner_->get_file_handle(path);
}

std::expected<void, files::directory::DeleteError> FaultyDirectory::delete_file(
    const Path& path) const {
  return inner_->delete_file(path);
}

std::expected<bool, files::directory::OpenReadError> FaultyDirectory::exists(
    const Path& path) const {
  return inner_->exists(path);
}

std::expected<files::directory::WritePtr, files::directory::OpenWriteError>
FaultyDirectory::open_write(const Path& path) const {
  auto opened = inner_->open_write(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Nothing is buffered yet in a pointer just opened.
  auto writer = std::move(std::move(*opened).into_parts().first);
  // The faulty writer sits below a new buffer, so the plan counts the chunks leaving the buffer
  // and not each small write of the caller.
  return files::directory::WritePtr(std::make_unique<FaultyWriter>(std::move(writer), plan_),
                                    files::directory::kWriteBufferSize);
}

std::expected<std::vector<uint8_t>, files::directory::OpenReadError> FaultyDirectory::atomic_read(
    const Path& path) const {
  return inner_->atomic_read(path);
}

IoResult<void> FaultyDirectory::atomic_write(const Path& path,
                                             std::span<const uint8_t> data) const {
  // The temporary file is written, synced and renamed; a failure at any step removes it and
  // leaves the file under `path` as it was.
  if (auto fault = plan_->pass(FaultKind::Write, data.size())) return std::unexpected(*fault);
  // A failed step returns at once, so later steps are not counted. The inner call comes only after
  // all three have passed, which leaves the old file untouched on a fault.
  if (auto fault = plan_->pass(FaultKind::Sync)) return std::unexpected(*fault);
  if (auto fault = plan_->pass(FaultKind::Rename)) return std::unexpected(*fault);
  return inner_->atomic_write(path, data);
}

IoResult<void> FaultyDirectory::sync_directory() const {
  // Counts in the same sequence as the file syncs.
  if (auto fault = plan_->pass(FaultKind::Sync)) return std::unexpected(*fault);
  return inner_->sync_directory();
}

std::expected<files::directory::DirectoryLock, files::directory::LockError>
FaultyDirectory::acquire_lock(const files::directory::Lock& lock) const {
  return inner_->acquire_lock(lock);
}

Result<files::directory::WatchHandle> FaultyDirectory::watch(
    files::directory::WatchCallback callback) const {
  return inner_->watch(std::move(callback));
}

bool names_os_error(const std::string& text, int err) {
  // The closing ")" or "," keeps error 5 from matching 50, and the text before the number keeps it
  // from matching 15.
  return text.find("(os error " + std::to_string(err) + ")") != std::string::npos ||
         text.find("Os { code: " + std::to_string(err) + ",") != std::string::npos;
}

std::set<std::string> unused_index_files(const std::filesystem::path& folder) {
  std::set<std::string> used{"meta.json", ".managed.json", ".kestrow-writer.lock",
                             ".kestrow-meta.lock"};
  // The early returns leave only this lambda. If the index cannot be opened or read, just the
  // fixed names count as used and its segment files are reported as unused.
  const auto segment_files = [&] {
    auto dir = files::directory::MmapDirectory::open(folder);
    if (!dir) return;
    auto index = handle::index::Index::open(
        std::make_unique<files::directory::MmapDirectory>(std::move(*dir)));
    if (!index) return;
    auto metas = index->searchable_segment_metas();
    if (!metas) return;
    for (const auto& meta : *metas) {
      for (const auto& file : meta.list_files()) used.insert(file.string());
    }
  };
  segment_files();
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!used.contains(name)) out.insert(name);
  }
  return out;
}

}  // namespace kestrow::testing
