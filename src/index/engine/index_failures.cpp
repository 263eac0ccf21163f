#include "index/engine/index_failures.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "index/index_paths.h"

namespace marrowby_lib::index {

namespace {

// Below this much free space an indexing thread that stopped is taken to have found the disk full:
// the writer's threads write their segments in pieces of this order.
constexpr uint64_t kNoRoomLeft = 1 << 20;

// What an I/O error inside an engine error says: its system error number's trouble, or, without
// one, a damaged index when a file is not what it should be (a link or a special file in the
// index's place, bytes that do not read back).
std::optional<IndexTrouble> io_trouble(const kestrow::IoErrorPtr& io) {
  using kestrow_common::IoErrorKind;
  if (!io) return std::nullopt;
  if (io->os_code) return trouble_of_errno(*io->os_code);
  if (io->kind == IoErrorKind::InvalidInput || io->kind == IoErrorKind::InvalidData ||
      io->kind == IoErrorKind::UnexpectedEof)
    return IndexTrouble::damaged;
  return std::nullopt;
}

// The I/O error inside an engine error, where it carries one.
kestrow::IoErrorPtr inner_io(const kestrow::KestrowError& error) {
  using namespace kestrow::files::directory;
  if (const auto* io = error.io_error()) return *io;
  if (const auto* lock = error.lock_failure_info()) {
    if (const auto* io = std::get_if<LockError::IoError>(&lock->error.value())) return io->io_error;
  }
  if (const auto* open = error.open_read_error()) {
    if (const auto* io = std::get_if<OpenReadError::IoError>(&open->value())) return io->io_error;
  }
  if (const auto* open = error.open_write_error()) {
    if (const auto* io = std::get_if<OpenWriteError::IoError>(&open->value())) return io->io_error;
  }
  if (const auto* open = error.open_directory_error()) {
    if (const auto* io = std::get_if<OpenDirectoryError::IoError>(&open->value()))
      return io->io_error;
    if (const auto* io = std::get_if<OpenDirectoryError::FailedToCreateTempDir>(&open->value()))
      return io->io_error;
  }
  return nullptr;
}

bool no_room_left(const std::filesystem::path& folder) {
  struct statvfs fs {};
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kNoRoomLeft;
}

std::string_view done_as(IndexWork work) {
  switch (work) {
    case IndexWork::build:
      return "built";
    case IndexWork::update:
      return "brought up to date";
    case IndexWork::deletion:
      return "deleted";
  }
  return "";
}

std::string_view again(IndexWork work) {
  return work == IndexWork::deletion ? "delete it again" : "build the index again";
}

}  // namespace

IndexTrouble trouble_of_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return IndexTrouble::disk_full;
    case EACCES:
    case EPERM:
    case EROFS:
      return IndexTrouble::not_writable;
    case ENOENT:  // a file of the index went from under it
    case ENOTDIR:
      return IndexTrouble::damaged;
    case 0:
      return IndexTrouble::other;
    default:
      return IndexTrouble::disk_error;
  }
}

IndexTrouble trouble_of(const kestrow::KestrowError& error, const std::filesystem::path& folder) {
  using Kind = kestrow::KestrowError::Kind;
  using namespace kestrow::files::directory;
  if (const auto* lock = error.lock_failure_info();
      lock != nullptr && lock->error.is<LockError::LockBusy>()) {
    return IndexTrouble::held_elsewhere;
  }
  if (const auto trouble = io_trouble(inner_io(error))) return *trouble;
  switch (error.kind()) {
    case Kind::DataCorruption:
    case Kind::IncompatibleIndex:
    case Kind::DeserializeError:
    case Kind::IndexAlreadyExists:  // a folder holding an index that cannot be opened
      return IndexTrouble::damaged;
    case Kind::OpenReadError:  // a file the index names is not there
      return IndexTrouble::damaged;
    case Kind::IoError:
    case Kind::OpenWriteError:
    case Kind::OpenDirectoryError:
    case Kind::LockFailure:
      return IndexTrouble::disk_error;
    case Kind::ErrorInThread:
      return no_room_left(folder) ? IndexTrouble::disk_full : IndexTrouble::other;
    default:
      return IndexTrouble::other;
  }
}

std::string trouble_words(IndexTrouble trouble, IndexWork work) {
  const std::string_view done = done_as(work);
  switch (trouble) {
    case IndexTrouble::disk_full:
      return fmt::format(
          "The disk is full, so the search index could not be {}. Free some space on it, then {}.",
          done, again(work));
    case IndexTrouble::held_elsewhere:
      return fmt::format(
          "Another program is writing the search index, so it could not be {}. Wait for it to "
          "finish or close it (another Marrowby, say), then {}.",
          done, again(work));
    case IndexTrouble::damaged:
      return fmt::format(
          "The search index is damaged, so it could not be {}. Delete the search index, then build "
          "it again: it is made anew from your library.",
          done);
    case IndexTrouble::not_writable:
      return fmt::format(
          "Marrowby may not write the search index's folder (.index in your Marrowby folder), so "
          "the index could not be {}. Check that folder's permissions, then {}.",
          done, again(work));
    case IndexTrouble::disk_error:
      return fmt::format(
          "The disk failed while the search index was being {}. Check the disk, then {}.", done,
          again(work));
    case IndexTrouble::other:
      break;
  }
  return fmt::format("The search index could not be {}.", done);
}

std::string engine_failure_text(const kestrow::KestrowError& error, std::string_view step,
                                IndexWork work) {
  auto folder = engine_dir();
  const IndexTrouble trouble = trouble_of(error, folder ? *folder : std::filesystem::path());
  return fmt::format("{} ({}{})", trouble_words(trouble, work), step, error.to_string());
}

std::string os_failure_text(int err, std::string_view detail, IndexWork work) {
  return fmt::format("{} ({})", trouble_words(trouble_of_errno(err), work), detail);
}

}  // namespace marrowby_lib::index
