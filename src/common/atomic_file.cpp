/*
 * Replaces a whole file by filling a temporary file in the same folder, syncing it and renaming it
 * over the target. Both public writers end in replace_in: write_file_atomic first opens the
 * target's parent folder by path and lets a link be replaced, while write_file_atomic_at works in
 * a folder its caller already holds open and refuses one. A failure once the temporary file exists
 * unlinks it; parse_temporary_name recognises the names that an interrupted process leaves behind.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/os_error.h"
#include "common/run_token.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace marrowby_lib::common {
namespace {

using Kind = LibraryFileError::Kind;

// Shared by all threads; with the run token it keeps two writes to the same target from choosing
// the same temporary name.
std::atomic<unsigned> g_temp_counter{0};

std::unexpected<LibraryFileError> system_error(int err) {
  return std::unexpected(LibraryFileError{.kind = Kind::System, .os_errno = err});
}

enum class TargetLink { replace, refuse };

// Writes a temporary file in `dir` and renames it over `name`. With TargetLink::replace a link at
// `name` lends its target's permission bits and is then replaced by the new file (the link is
// gone, its target unchanged); with TargetLink::refuse it fails the write.
LibraryResult<void> replace_in(int dir, const std::string& name, std::string_view bytes,
                               TargetLink link) {
  if (!is_single_name(name)) return std::unexpected(LibraryFileError{.kind = Kind::BadName});
  const std::string temp =
      fmt::format(".{}.tmp-{}-{}", name, run_token(), g_temp_counter.fetch_add(1));

  struct stat existing {};
  bool has_existing = false;
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      if (link == TargetLink::refuse) return std::unexpected(LibraryFileError{.kind = Kind::Link});
      // Follows the link this time, since the mode wanted is its target's; a dangling link fails
      // here and counts as no existing file.
      has_existing = ::fstatat(dir, name.c_str(), &existing, 0) == 0;
    } else {
      has_existing = true;
    }
    has_existing = has_existing && S_ISREG(existing.st_mode);
  }

  // O_EXCL turns an entry already at this name into an error instead of writing into it. That
  // failure must not go through fail, which would unlink an entry this call did not create.
  UniqueFd file(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return system_error(errno);
  auto fail = [&](int err) -> LibraryResult<void> {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return system_error(err);
  };

  // Set explicitly because the umask has already reduced 0666: a target of mode 0640 stays 0640
  // after the rename.
  if (has_existing && ::fchmod(file.get(), existing.st_mode & 07777) != 0) return fail(errno);
  if (auto written = write_all(file.get(), bytes); !written) return fail(written.error());
  // The bytes must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(file.get()) != 0) return fail(errno);
  // release() gives up ownership first, so neither fail nor the destructor closes the descriptor a
  // second time.
  if (::close(file.release()) != 0) return fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  ::fsync(dir);
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  auto folder = open_base_folder(dir);
  if (!folder) return std::unexpected(folder.error().message());
  auto done = replace_in(folder->get(), target.filename().string(), bytes, TargetLink::replace);
  if (!done) return std::unexpected(done.error().message());
  return {};
}

LibraryResult<void> write_file_atomic_at(int dir, std::string_view name, std::string_view bytes) {
  return replace_in(dir, std::string(name), bytes, TargetLink::refuse);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  // ".<target>.tmp-<16 hex digits>-<decimal count>"
  const size_t dash = name.rfind('-');
  if (!name.starts_with(".") || dash == std::string_view::npos) return std::nullopt;
  const std::string_view count = name.substr(dash + 1);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos ||
      (count.size() > 1 && count[0] == '0'))
    return std::nullopt;
  constexpr std::string_view kTmp = ".tmp-";
  constexpr size_t kRunSize = 16;
  // At least 22 bytes (dot, ".tmp-", 16 digits) must precede the last dash, which keeps the
  // subtractions below from wrapping. For target "a" the dash is at 23 and tmp is 2, so the target
  // is the one byte at 1.
  if (dash < 1 + kTmp.size() + kRunSize) return std::nullopt;
  const std::string_view run = name.substr(dash - kRunSize, kRunSize);
  const size_t tmp = dash - kRunSize - kTmp.size();
  if (name.substr(tmp, kTmp.size()) != kTmp || !is_run_token(run)) return std::nullopt;
  const std::string_view target = name.substr(1, tmp - 1);
  if (!is_single_name(target)) return std::nullopt;
  // Both views point into the caller's text and are valid only as long as it is.
  return TemporaryName{target, run};
}

}  // namespace marrowby_lib::common
