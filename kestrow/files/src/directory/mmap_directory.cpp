#include "kestrow/files/directory/mmap_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "directory/no_follow_folder.h"
#include "kestrow/files/directory/watch_event_router.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::files::directory {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

namespace {

constexpr const char* kMmapDirectoryLog = "kestrow::directory::mmap_directory";

std::string path_debug(const Path& p) { return kestrow_common::debug_quote(p.native()); }

// Paths handed to the directory name files inside its folder; anything that could reach outside it
// is refused before any file access.
std::optional<IoError> outside_error(const Path& path) {
  bool bad = path.empty() || path.is_absolute() || path.has_root_name();
  for (const auto& part : path) {
    if (part == "..") bad = true;
  }
  if (!bad) return std::nullopt;
  return IoError::make(
      IoErrorKind::InvalidInput,
      fmt::format("Path {} is not a path inside the directory.", path_debug(path)));
}

// How many bytes at the end of a mapped file are also read into memory when it is mapped. Opening
// an engine file reads only its end (the footer, a composite file's table, the store's footer and
// skip index, the fast-field footer), so these reads leave the mapping's pages untouched: a mapping
// whose pages were never touched is cheap to drop, while one with touched pages costs a page fault
// each and a TLB flush when it is unmapped, which together cost far more than the search itself
// when a reader is opened per search over many segments.
constexpr size_t kTailBytes = 16384;

// A mapped file with a copy of its end. Views of either part share this object's reference count,
// so the mapping lives, and is shared through the cache, while any view of the file lives.
class MappedFile {
 public:
  MappedFile(void* addr, size_t len, std::vector<uint8_t> tail)
      : mapping_(addr, len), tail_(std::move(tail)) {}

  static kestrow_common::OwnedBytes mapping(const std::shared_ptr<const MappedFile>& file) {
    return kestrow_common::OwnedBytes::make(
        std::shared_ptr<const kestrow_common::ByteHolder>(file, &file->mapping_));
  }
  static kestrow_common::OwnedBytes tail(const std::shared_ptr<const MappedFile>& file) {
    return kestrow_common::OwnedBytes::make(
        std::shared_ptr<const kestrow_common::ByteHolder>(file, &file->tail_));
  }

 private:
  class Mapping final : public kestrow_common::ByteHolder {
   public:
    Mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() override { ::munmap(addr_, len_); }
    std::span<const uint8_t> bytes() const override {
      return {static_cast<const uint8_t*>(addr_), len_};
    }

   private:
    void* addr_;
    size_t len_;
  };
  class Tail final : public kestrow_common::ByteHolder {
   public:
    explicit Tail(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::span<const uint8_t> bytes() const override { return bytes_; }

   private:
    std::vector<uint8_t> bytes_;
  };

  Mapping mapping_;
  Tail tail_;
};

// The end of the file at `fd` of `len` bytes (at most kTailBytes), or an empty vector when it
// cannot be read; the mapping then serves those reads too.
std::vector<uint8_t> read_tail(int fd, size_t len) {
  const size_t n = std::min(len, kTailBytes);
  std::vector<uint8_t> tail(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd, tail.data() + done, n - done, static_cast<off_t>(len - n + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    done += static_cast<size_t>(got);
  }
  return tail;
}

// The handle of a mapped file: reads that lie within the copied end are served from the copy,
// every other read is a view of the mapping. Either kind of view keeps the mapping alive.
class MappedFileHandle final : public kestrow_common::FileHandle {
 public:
  explicit MappedFileHandle(const std::shared_ptr<const MappedFile>& file)
      : bytes_(MappedFile::mapping(file)),
        tail_(MappedFile::tail(file)),
        tail_start_(bytes_.len() - tail_.len()) {}
  uint64_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return bytes_.debug_string(); }
  IoResult<kestrow_common::OwnedBytes> read_bytes(kestrow_common::ByteRange range) const override {
    if (in_tail(range))
      return tail_.read_bytes({range.start - tail_start_, range.end - tail_start_});
    return bytes_.read_bytes(range);
  }
  std::future<IoResult<kestrow_common::OwnedBytes>> read_bytes_async(
      kestrow_common::ByteRange range) const override {
    if (in_tail(range)) {
      return tail_.read_bytes_async({range.start - tail_start_, range.end - tail_start_});
    }
    return bytes_.read_bytes_async(range);
  }

 private:
  bool in_tail(kestrow_common::ByteRange range) const {
    return !tail_.is_empty() && range.start >= tail_start_ && range.start <= range.end &&
           range.end <= bytes_.len();
  }

  kestrow_common::OwnedBytes bytes_;
  kestrow_common::OwnedBytes tail_;
  uint64_t tail_start_;
};

// The writer behind every file made by open_write: unbuffered, synced on termination. While the
// file grows, the system is asked to start writing out each full stretch of it, without waiting:
// the sync at the end then waits only for the last stretch rather than for the whole file.
class SafeFileWriter final : public kestrow_common::TerminatingWrite {
 public:
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  ~SafeFileWriter() override { ::close(fd_); }
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    for (;;) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n >= 0) {
        written_ += static_cast<uint64_t>(n);
        start_writeback();
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override {
    if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }

 private:
  static constexpr uint64_t kWritebackStretch = uint64_t{1} << 18;

  // Only a head start: the sync at termination is what makes the file durable, so a refusal
  // (a file system without the call, say) changes nothing.
  void start_writeback() {
    if (written_ - writeback_from_ < kWritebackStretch) return;
    const uint64_t len = (written_ - writeback_from_) / kWritebackStretch * kWritebackStretch;
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(len),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ += len;
  }

  int fd_;
  uint64_t written_ = 0;
  uint64_t writeback_from_ = 0;
};

class FileLockGuard final : public DirectoryLock::Guard {
 public:
  FileLockGuard(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~FileLockGuard() override {
    KESTROW_LOG_DEBUG(kMmapDirectoryLog, "Releasing lock {}", path_debug(path_));
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
  Path path_;
};

IoResult<std::vector<uint8_t>> read_all(int fd) {
  std::vector<uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

IoResult<void> write_all_fd(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string s(6, 'a');
  for (char& c : s) c = kChars[pick(rng)];
  return s;
}

}  // namespace

struct MmapDirectory::Inner {
  Path root;
  mutable std::mutex cache_mutex;
  std::unordered_map<std::string, std::weak_ptr<const MappedFile>> cache;
  uint64_t hits = 0;
  uint64_t misses = 0;
  std::optional<Path> temp_dir;
  FileWatcher watcher;
  std::optional<int> madvice;
  // The strict form only: the open folder every file is reached from, and what may be done there.
  std::shared_ptr<const NoFollowFolder> folder;
  FolderAccess access = FolderAccess::ReadWrite;

  Inner(Path r, std::optional<Path> temp, std::optional<int> advice)
      : root(std::move(r)),
        temp_dir(std::move(temp)),
        watcher(root / "meta.json"),
        madvice(advice) {}
  Inner(Path r, std::shared_ptr<const NoFollowFolder> f, FolderAccess a)
      : root(std::move(r)),
        watcher(root / "meta.json", [f] { return f->open_file("meta.json", O_RDONLY); }),
        folder(std::move(f)),
        access(a) {}
  ~Inner() {
    if (temp_dir) {
      std::error_code ec;
      std::filesystem::remove_all(*temp_dir, ec);
    }
  }
};

namespace {
// Views already handed out keep the old mapping; later opens must see the file now under the name.
void forget_mapping(MmapDirectory::Inner& inner, const Path& full) {
  std::lock_guard lock(inner.cache_mutex);
  inner.cache.erase(full.native());
}

std::optional<IoError> read_only_error(const MmapDirectory::Inner& inner) {
  if (inner.access == FolderAccess::ReadWrite) return std::nullopt;
  return IoError::make(IoErrorKind::PermissionDenied, "The directory was opened read-only.");
}

// Opens `path` for reading; the descriptor is the caller's.
std::expected<int, OpenReadError> open_for_read(const MmapDirectory::Inner& inner,
                                                const Path& path) {
  if (inner.folder) {
    auto fd = inner.folder->open_file(path, O_RDONLY);
    if (fd) return *fd;
    if (fd.error().os_code == ENOENT)
      return std::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
    return std::unexpected(OpenReadError::wrap_io(std::move(fd.error()), path));
  }
  const Path full = inner.root / path;
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOENT) return std::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
  return std::unexpected(OpenReadError::wrap_io(IoError::from_errno(err), path));
}

// The folder holding `path`'s last name and that name: in the strict form opened without
// following links, else the root joined with the path's parent.
struct WriteTarget {
  std::optional<NoFollowFolder::Parent> parent;  // the strict form
  Path full;                                     // the classic form
  int dir() const { return parent ? parent->fd() : AT_FDCWD; }
  const char* name() const { return parent ? parent->name() : full.c_str(); }
};

IoResult<WriteTarget> write_target(const MmapDirectory::Inner& inner, const Path& path) {
  if (auto e = read_only_error(inner)) return std::unexpected(*e);
  if (!inner.folder) return WriteTarget{std::nullopt, inner.root / path};
  auto parent = inner.folder->parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return WriteTarget{std::move(*parent), {}};
}

std::expected<std::shared_ptr<MmapDirectory::Inner>, OpenDirectoryError> open_inner(
    const Path& directory_path, std::optional<Path> temp, std::optional<int> advice) {
  struct stat st {};
  if (::stat(directory_path.c_str(), &st) != 0) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::DoesNotExist{directory_path}));
  }
  std::error_code ec;
  Path canonical = std::filesystem::canonical(directory_path, ec);
  if (ec) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::IoError{
        share_io_error(IoError::from_errno(ec.value())), directory_path}));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::NotADirectory{directory_path}));
  }
  return std::make_shared<MmapDirectory::Inner>(std::move(canonical), std::move(temp), advice);
}
}  // namespace

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const Path& directory_path) {
  auto inner = open_inner(directory_path, std::nullopt, std::nullopt);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return MmapDirectory(std::move(*inner));
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open_with_madvice(
    const Path& directory_path, int advice) {
  auto inner = open_inner(directory_path, std::nullopt, advice);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return MmapDirectory(std::move(*inner));
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open_strict(int folder_fd,
                                                                            const Path& shown_path,
                                                                            FolderAccess access) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::NotADirectory{shown_path}));
  }
  const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(OpenDirectoryError(
        OpenDirectoryError::IoError{share_io_error(IoError::from_errno(errno)), shown_path}));
  }
  auto folder = std::make_shared<const NoFollowFolder>(fd);
  return MmapDirectory(std::make_shared<Inner>(shown_path, std::move(folder), access));
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open_strict(
    const Path& directory_path, FolderAccess access) {
  struct stat st {};
  if (::lstat(directory_path.c_str(), &st) != 0) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::DoesNotExist{directory_path}));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(OpenDirectoryError(
        OpenDirectoryError::IoError{share_io_error(link_not_followed_error()), directory_path}));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::NotADirectory{directory_path}));
  }
  const int fd = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(OpenDirectoryError(
        OpenDirectoryError::IoError{share_io_error(IoError::from_errno(errno)), directory_path}));
  }
  auto dir = open_strict(fd, directory_path, access);
  ::close(fd);
  return dir;
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::create_from_tempdir() {
  std::error_code ec;
  Path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return std::unexpected(OpenDirectoryError(OpenDirectoryError::FailedToCreateTempDir{
        share_io_error(IoError::from_errno(ec.value()))}));
  }
  std::string templ = (base / "kestrow-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(OpenDirectoryError(
        OpenDirectoryError::FailedToCreateTempDir{share_io_error(IoError::from_errno(errno))}));
  }
  auto inner = open_inner(templ, Path(templ), std::nullopt);
  if (!inner) {
    std::filesystem::remove_all(templ, ec);
    return std::unexpected(std::move(inner.error()));
  }
  return MmapDirectory(std::move(*inner));
}

const Path& MmapDirectory::root() const { return inner_->root; }

CacheCounters MmapDirectory::cache_counters() const {
  std::lock_guard lock(inner_->cache_mutex);
  return {inner_->hits, inner_->misses, inner_->cache.size()};
}

void MmapDirectory::set_watch_interval(std::chrono::milliseconds interval) const {
  inner_->watcher.set_poll_interval(interval);
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::make_unique<MmapDirectory>(*this);
}

std::string MmapDirectory::debug_string() const {
  return "MmapDirectory(" + path_debug(inner_->root) + ")";
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const Path& path) const {
  KESTROW_LOG_DEBUG(kMmapDirectoryLog, "Open Read {}", path_debug(path));
  if (auto e = outside_error(path)) return std::unexpected(OpenReadError::wrap_io(*e, path));
  Path full = inner_->root / path;
  std::lock_guard lock(inner_->cache_mutex);
  auto it = inner_->cache.find(full.native());
  if (it != inner_->cache.end()) {
    if (auto file = it->second.lock()) {
      inner_->hits += 1;
      return std::make_shared<const MappedFileHandle>(file);
    }
    inner_->cache.erase(it);
  }
  inner_->misses += 1;
  auto opened = open_for_read(*inner_, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(OpenReadError::wrap_io(IoError::from_errno(err), path));
  }
  if (st.st_size == 0) {
    ::close(fd);
    return OwnedBytes().into_handle();
  }
  auto len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  int err = errno;
  if (addr == MAP_FAILED) {
    ::close(fd);
    return std::unexpected(OpenReadError::wrap_io(IoError::from_errno(err), path));
  }
  std::vector<uint8_t> tail = read_tail(fd, len);
  ::close(fd);
  if (inner_->madvice) (void)::madvise(addr, len, *inner_->madvice);
  auto file = std::make_shared<const MappedFile>(addr, len, std::move(tail));
  inner_->cache[full.native()] = file;
  return std::make_shared<const MappedFileHandle>(file);
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const Path& path) const {
  if (auto e = outside_error(path)) {
    return std::unexpected(DeleteError(DeleteError::IoError{share_io_error(*e), path}));
  }
  Path full = inner_->root / path;
  auto target = write_target(*inner_, path);
  if (!target) {
    return std::unexpected(DeleteError(DeleteError::IoError{share_io_error(target.error()), path}));
  }
  forget_mapping(*inner_, full);
  if (::unlinkat(target->dir(), target->name(), 0) != 0) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(DeleteError(DeleteError::FileDoesNotExist{path}));
    return std::unexpected(
        DeleteError(DeleteError::IoError{share_io_error(IoError::from_errno(err)), path}));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const Path& path) const {
  if (auto e = outside_error(path)) return std::unexpected(OpenReadError::wrap_io(*e, path));
  if (inner_->folder) {
    auto found = inner_->folder->exists(path);
    if (!found) return std::unexpected(OpenReadError::wrap_io(std::move(found.error()), path));
    return *found;
  }
  Path full = inner_->root / path;
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(OpenReadError::wrap_io(IoError::from_errno(errno), path));
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(const Path& path) const {
  KESTROW_LOG_DEBUG(kMmapDirectoryLog, "Open Write {}", path_debug(path));
  if (auto e = outside_error(path)) return std::unexpected(OpenWriteError::wrap_io(*e, path));
  auto target = write_target(*inner_, path);
  if (!target) return std::unexpected(OpenWriteError::wrap_io(std::move(target.error()), path));
  // O_EXCL never opens what is there already, a link included.
  int fd = ::openat(target->dir(), target->name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST)
      return std::unexpected(OpenWriteError(OpenWriteError::FileAlreadyExists{path}));
    return std::unexpected(OpenWriteError::wrap_io(IoError::from_errno(err), path));
  }
  return WritePtr(std::make_unique<SafeFileWriter>(fd), kWriteBufferSize);
}

std::expected<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const Path& path) const {
  if (auto e = outside_error(path)) return std::unexpected(OpenReadError::wrap_io(*e, path));
  auto opened = open_for_read(*inner_, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  auto bytes = read_all(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(OpenReadError::wrap_io(bytes.error(), path));
  return std::move(*bytes);
}

IoResult<void> MmapDirectory::atomic_write(const Path& path, std::span<const uint8_t> data) const {
  KESTROW_LOG_DEBUG(kMmapDirectoryLog, "Atomic Write {}", path_debug(path));
  if (auto e = outside_error(path)) return std::unexpected(*e);
  Path full = inner_->root / path;
  Path parent = full.parent_path();
  if (parent.empty()) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidInput,
                      fmt::format("Path {} does not have parent directory.", path_debug(full))));
  }
  auto target = write_target(*inner_, path);
  if (!target) return std::unexpected(std::move(target.error()));
  // The temporary file lies beside the target: in the strict form a name in the target's open
  // folder, else a path.
  const Path tmp_dir = target->parent ? Path() : parent;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (tmp_dir / (".tmp" + random_suffix())).native();
    fd = ::openat(target->dir(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));
  auto written = write_all_fd(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  if (!written) {
    ::unlinkat(target->dir(), tmp.c_str(), 0);
    return written;
  }
  // The rename replaces whatever has the name, a link itself rather than what it points to.
  if (::renameat(target->dir(), tmp.c_str(), target->dir(), target->name()) != 0) {
    int err = errno;
    ::unlinkat(target->dir(), tmp.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  }
  forget_mapping(*inner_, full);
  return {};
}

IoResult<void> MmapDirectory::sync_directory() const {
  if (inner_->folder) {
    // A read-only directory wrote nothing that could need syncing.
    if (inner_->access == FolderAccess::ReadOnly) return {};
    if (::fsync(inner_->folder->fd()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  int fd = ::open(inner_->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

namespace {

// Opens the lock file, creating it when missing; none in a read-only strict directory whose lock
// file does not exist.
std::expected<std::optional<int>, LockError> open_lock_file(const MmapDirectory::Inner& inner,
                                                            const Path& path) {
  const auto lock_error = [](IoError e) {
    return std::unexpected(LockError(LockError::IoError{share_io_error(std::move(e))}));
  };
  if (!inner.folder) {
    const Path full = inner.root / path;
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return lock_error(IoError::from_errno(errno));
    return fd;
  }
  const bool read_only = inner.access == FolderAccess::ReadOnly;
  auto fd = inner.folder->open_file(path, read_only ? O_RDONLY : O_WRONLY | O_CREAT);
  if (fd) return *fd;
  IoError e = std::move(fd.error());
  if (read_only && e.os_code == ENOENT) return std::nullopt;
  // The lock's error carries no path: a refusal names the lock file itself.
  if (e.kind == IoErrorKind::InvalidInput)
    e = IoError::make(e.kind, fmt::format("{}: {}", path_debug(path), e.message));
  return lock_error(std::move(e));
}

}  // namespace

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  if (auto e = outside_error(lock.filepath)) {
    return std::unexpected(LockError(LockError::IoError{share_io_error(*e)}));
  }
  auto opened = open_lock_file(*inner_, lock.filepath);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return DirectoryLock(std::make_unique<FileLockGuard>(-1, lock.filepath));
  const int fd = **opened;
  if (lock.is_blocking) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(
          LockError(LockError::IoError{share_io_error(IoError::from_errno(err))}));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(LockError(LockError::LockBusy{}));
  }
  return DirectoryLock(std::make_unique<FileLockGuard>(fd, lock.filepath));
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

namespace {

// ".tmp" and six ASCII letters or digits, as atomic_write names its temporary files.
bool is_atomic_write_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

IoResult<void> MmapDirectory::remove_atomic_write_leftovers() const {
  const int fd = ::open(inner_->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  IoResult<void> result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_atomic_write_temp_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      KESTROW_LOG_INFO(kMmapDirectoryLog, "Removed the leftover temporary file {}", path_debug(Path(name)));
    } else if (errno != ENOENT && result) {
      result = std::unexpected(IoError::from_errno(errno));
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace kestrow::files::directory
