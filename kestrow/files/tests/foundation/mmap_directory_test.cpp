/*
 * Exercises the mapped directory on real scratch folders, then the callback list and the RAM
 * directory on their own. The tests write either through the directory or straight to disk, read
 * back through slices, and compare the outcome with what the kernel reports in /proc, inotify and
 * flock, as well as with cache counters and captured log lines. Where another thread or process is
 * involved, a test first waits for an observable state, such as a queued lock request or a
 * finished read, and only then asserts that something has not happened. Without that wait such a
 * check could pass merely because the other side had not started.
 */
#include "kestrow/files/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/files/directory/watch_event_router.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/logging.h"
#include "test_support.h"

namespace kestrow::files::directory {
namespace {

using kestrow::testing::bytes_of;
using kestrow::testing::ScratchDir;
using kestrow::testing::write_raw;

// Polls `cond` until it holds; false only when a last guard far above any normal wait ran out.
bool eventually(const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= give_up) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether someone waits for the flock lock on `file` (a "->" line of /proc/locks on its inode).
bool lock_has_waiter(const Path& file) {
  // The inode stands between a colon and a space in a lock line. With both in the pattern, inode
  // 123 matches ":123 " but neither ":1234 " nor ":5123 ".
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Replaces the file at once, so that a reader never sees it half written.
void replace_raw(const Path& p, const std::string& content) {
  // The new name lies in the same folder, so the rename stays within one file system and swaps the
  // name in a single step.
  write_raw(p.native() + ".new", content);
  std::filesystem::rename(p.native() + ".new", p);
}

// Sees the reads of one file of a folder through inotify, to know when the meta file watcher has
// looked at what a test just wrote.
class ReadsOf {
 public:
  ReadsOf(const Path& folder, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    EXPECT_GE(fd_, 0);
    // The watch is on the folder, not the file: a rename puts a new inode under the name, and a
    // watch on the old inode would miss reads of the new one. IN_CLOSE_NOWRITE reports only files
    // that were opened without write access, so the test's own writes are not counted.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE), 0);
  }
  ~ReadsOf() { ::close(fd_); }
  ReadsOf(const ReadsOf&) = delete;
  ReadsOf& operator=(const ReadsOf&) = delete;

  // Call after the write has ended. The watcher reads the file one whole read after another: the
  // first read to end may have begun before the write, the second saw what was written, and the
  // third began only after the watcher had acted on the second (a change's callbacks ran).
  bool watcher_has_looked() {
    (void)closed_reads(std::chrono::milliseconds(0));
    size_t seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (seen < 3 && std::chrono::steady_clock::now() < give_up) {
      // One call may return several reads at once, so the sum can pass 3. The 100 ms wait only
      // sets how often the deadline is checked.
      seen += closed_reads(std::chrono::milliseconds(100));
    }
    return seen >= 3;
  }

 private:
  // The reads that ended, waiting at most `wait` for the first.
  size_t closed_reads(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both are reported as no reads, which leaves the
    // caller's deadline in charge.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return 0;
    size_t n = 0;
    // The kernel packs several events into one read, and the buffer is viewed as inotify_event, so
    // it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof(buf));
      // The descriptor is non-blocking, so a drained queue makes read return -1 instead of
      // hanging; this is the normal way out of the loop.
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_CLOSE_NOWRITE) && e->len > 0 && e->name == name_) n++;
        // Events vary in size: len counts the name with its zero padding, so the step is the
        // header plus len, not sizeof alone.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_;
  std::string name_;
};

// Copies the bytes, so the result stays valid after the slice and its mapping are gone.
std::string text_of(const FileSlice& s) { return std::string(s.read_bytes()->as_string_view()); }

bool write_file(const Directory& dir, const Path& p, std::string_view content) {
  auto w = dir.open_write(p);
  if (!w) return false;
  // The terminate step is skipped when the write failed, and either failure makes the result
  // false.
  return w->write_all(bytes_of(content)).has_value() && w->terminate_ref().has_value();
}

TEST(MmapDirectoryTest, OpenFailures) {
  ScratchDir tmp;
  auto missing = MmapDirectory::open(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<OpenDirectoryError::DoesNotExist>());
  write_raw(tmp.path() / "file", "x");
  auto file = MmapDirectory::open(tmp.path() / "file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is<OpenDirectoryError::NotADirectory>());
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir);
  // The root is reported in canonical form, so the expectation resolves symlinks in the scratch
  // path too.
  EXPECT_EQ(dir->debug_string(),
            "MmapDirectory(\"" + std::filesystem::canonical(tmp.path()).native() + "\")");
}

bool mapped(const Path& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The kernel lists resolved paths, so `file` must be built from dir.root() rather than from
    // the scratch path. A deleted file gets a " (deleted)" suffix there and no longer matches.
    if (line.ends_with(" " + file.native())) return true;
  }
  return false;
}

TEST(MmapDirectoryTest, MappingsAreSharedThroughTheCache) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  write_raw(tmp.path() / "a", "hello");
  write_raw(tmp.path() / "empty", "");
  {
    auto first = dir.open_read("a");
    auto second = dir.open_read("a");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(text_of(*first), "hello");
    // Equal addresses show that both slices look at one mapping; equal content alone would also
    // hold for two separate mappings.
    EXPECT_EQ(first->read_bytes()->data(), second->read_bytes()->data());
    auto c = dir.cache_counters();
    EXPECT_EQ(c.misses, 1u);
    EXPECT_EQ(c.hits, 1u);
  }
  // With every view gone the mapping is released.
  EXPECT_FALSE(mapped(dir.root() / "a"));
  auto again = dir.open_read("a");
  // The second open had to map the file anew, as its old mapping died with the block above. This
  // brings the misses from 1 to 2.
  EXPECT_TRUE(mapped(dir.root() / "a"));
  auto c = dir.cache_counters();
  EXPECT_EQ(c.misses, 2u);
  EXPECT_EQ(c.entries, 1u);  // the dead entry was replaced

  auto empty = dir.open_read("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty());
  EXPECT_EQ(dir.cache_counters().entries, 1u);  // nothing cached for an empty file
}

// Resident kilobytes of this process's mapping of `file` (0 when none of its pages was touched).
long resident_kb(const Path& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    // Attribute lines start with a word ending in a colon, such as "Rss:", while a mapping's
    // header starts with its address range. Each header sets `inside` again, so the Rss value of a
    // neighbouring mapping is never taken.
    if (!first.empty() && first.back() != ':') {
      inside = line.ends_with(" " + file.native());  // the header line of a mapping
    } else if (inside && first == "Rss:") {
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  // -1 means no mapping of the file was found, which keeps it apart from 0, a mapping with no
  // resident pages.
  return -1;
}

TEST(MmapDirectoryTest, ReadsOfTheFileEndComeFromACopyWithTheSameBytes) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, but byte
  // 256 is (1792 + 1) % 256 = 1. A slice taken from a wrong offset therefore shows up as different
  // bytes.
  std::string content(40000, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7 + i / 251) % 256);
  write_raw(tmp.path() / "big", content);
  const Path full = dir.root() / "big";
  {
    auto file = dir.open_read("big");
    ASSERT_TRUE(file);
    // Reading the footer-sized end touches none of the mapping's pages.
    auto end = file->read_bytes_slice({39992, 40000});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->as_string_view(), content.substr(39992));
    // Must run before the larger reads below, which touch the mapping and would make its resident
    // size grow.
    EXPECT_EQ(resident_kb(full), 0);
    struct Case {
      uint64_t from, to;
    };
    // The ranges probe both sides of offset 23616, 16384 bytes before the end: one straddles it,
    // one starts exactly on it, and others lie wholly before or after. The whole file and the
    // empty range at 40000 are legal too.
    for (Case c : {Case{0, 10}, Case{23615, 23617}, Case{23616, 40000}, Case{30000, 30001},
                   Case{0, 40000}, Case{40000, 40000}, Case{12000, 24000}}) {
      auto bytes = file->read_bytes_slice({c.from, c.to});
      ASSERT_TRUE(bytes) << c.from << ".." << c.to;
      EXPECT_EQ(bytes->as_string_view(), content.substr(c.from, c.to - c.from))
          << c.from << ".." << c.to;
    }
    // The end is exclusive, so 40000 is the last one allowed; 40001 is refused rather than cut
    // short.
    EXPECT_FALSE(file->read_bytes_slice({39000, 40001}));
  }
  EXPECT_FALSE(mapped(full));
  // A view of the copied end alone keeps the mapping shared through the cache.
  auto end = dir.open_read("big")->read_bytes_slice({39990, 40000});
  ASSERT_TRUE(end);
  EXPECT_TRUE(mapped(full));
  auto again = dir.open_read("big");
  ASSERT_TRUE(again);
  auto c = dir.cache_counters();
  // The misses are the first open and the one that produced `end`, since the mapping had been
  // released in between; the hit is `again`.
  EXPECT_EQ(c.misses, 2u);
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(again->read_bytes()->as_string_view(), content);
}

TEST(MmapDirectoryTest, FileOperationErrorsCarryTheGivenPath) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto r = dir.open_read("missing");
  ASSERT_FALSE(r);
  // The message holds the relative path as the caller gave it, not the full path under the root.
  EXPECT_EQ(KestrowError(r.error()).to_string(),
            "Failed to open file for read: 'FileDoesNotExist(\"missing\")'");
  EXPECT_TRUE(dir.atomic_read("missing").error().is<OpenReadError::FileDoesNotExist>());
  EXPECT_TRUE(dir.delete_file("missing").error().is<DeleteError::FileDoesNotExist>());
  EXPECT_FALSE(*dir.exists("missing"));

  ASSERT_TRUE(write_file(dir, "seg", "body"));
  auto again = dir.open_write("seg");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<OpenWriteError::FileAlreadyExists>());
  EXPECT_TRUE(*dir.exists("seg"));

  // Paths that would leave the folder are refused before any file access.
  for (const char* bad : {"../escape", "/etc/passwd", "a/../../b"}) {
    EXPECT_FALSE(dir.open_write(bad)) << bad;
    EXPECT_FALSE(dir.atomic_write(bad, bytes_of("x"))) << bad;
    EXPECT_FALSE(dir.open_read(bad)) << bad;
    EXPECT_FALSE(dir.delete_file(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path().parent_path() / "escape"));
}

TEST(MmapDirectoryTest, DeletedFileStaysReadableThroughItsViews) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  ASSERT_TRUE(write_file(dir, "seg", "content"));
  auto view = dir.open_read("seg");
  ASSERT_TRUE(dir.delete_file("seg"));
  EXPECT_EQ(text_of(*view), "content");
  // `view` is still alive here, so the old mapping exists, yet opening by name must fail: a
  // deleted file may not be served from the cache.
  EXPECT_FALSE(dir.open_read("seg"));
}

TEST(MmapDirectoryTest, AtomicWriteReplacesWholeWhileOldViewsLive) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("old content")));
  auto old_view = dir.open_read("meta.json");
  ASSERT_TRUE(old_view);
  std::string big(100000, 'n');
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of(big)));
  EXPECT_EQ(text_of(*old_view), "old content");
  EXPECT_EQ(*dir.atomic_read("meta.json"), bytes_of(big));
  // `old_view` keeps the replaced file's mapping alive, so this open also shows that the cache
  // does not hand out the old mapping under the same name.
  EXPECT_EQ(text_of(*dir.open_read("meta.json")), big);
  // A finished atomic write leaves no temporary file behind in the folder.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".tmp")) << e.path();
  }
  ASSERT_TRUE(dir.sync_directory());
}

TEST(MmapDirectoryTest, AtomicWriteNeverShowsAMixture) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(dir.atomic_write("f", bytes_of(a)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = dir.atomic_read("f");
      // Counts failed reads as well as mixed ones: the name must resolve to a complete file at
      // every moment of a replacement.
      if (!r || (*r != bytes_of(a) && *r != bytes_of(b))) bad++;
    }
  });
  // The file starts as `a` and i = 0 writes `b`, so each round really changes the content.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(dir.atomic_write("f", bytes_of(i % 2 ? a : b)));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MmapDirectoryTest, WriterLockIsExclusiveWithinTheProcess) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto clone = dir.box_clone();
  kestrow_common::logging::LogCapture capture;
  {
    auto first = dir.acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_TRUE(first);
    auto second = clone->acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<LockError::LockBusy>());
  }
  // Exactly one release is logged: `first` gave up its lock at the end of the block, while the
  // refused attempt held nothing to release. The count is taken before the next line acquires and
  // drops another lock.
  EXPECT_EQ(capture.count(spdlog::level::debug, "Releasing lock \".kestrow-writer.lock\""), 1u);
  EXPECT_TRUE(clone->acquire_lock(INDEX_WRITER_LOCK()));
  // Releasing a lock leaves its file in place; the file's existence alone does not mean that the
  // lock is held.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".kestrow-writer.lock"));
}

TEST(MmapDirectoryTest, MetaLockWaitsForTheHolder) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto held = dir.acquire_lock(META_LOCK());
  ASSERT_TRUE(held);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto l = dir.acquire_lock(META_LOCK());
    acquired = l.has_value();
  });
  // Once the kernel lists a waiter, the thread is known to be blocked in the lock call, which
  // gives the check of `acquired` below its meaning.
  EXPECT_TRUE(eventually([&] { return lock_has_waiter(tmp.path() / ".kestrow-meta.lock"); }));
  EXPECT_FALSE(acquired.load());
  // Has to come before the join, as the waiter can end only after it gets the lock.
  held->release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// Runs `child` in a forked process; returns its exit status.
template <typename F>
pid_t fork_child(F child) {
  pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner and does not flush
  // stdio buffers copied from the parent. The parent gets the pid and passes it to wait_status for
  // the exit code.
  if (pid == 0) ::_exit(child());
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which no normal exit can produce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The children are forked before the parent takes its locks: a forked child would otherwise share
// the parent's open lock files, and with them the locks.
TEST(MmapDirectoryTest, LocksHoldAcrossProcesses) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  // The parent writes one byte to `go` once it holds both locks; the child answers on `done` with
  // one byte per lock attempt. Exit status 2 stands for a broken pipe exchange, not for a lock
  // result.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = fork_child([&] {
    char c;
    if (::read(go[0], &c, 1) != 1) return 2;
    auto writer = dir.acquire_lock(INDEX_WRITER_LOCK());
    c = !writer && writer.error().is<LockError::LockBusy>() ? 'b' : 'x';
    if (::write(done[1], &c, 1) != 1) return 2;
    auto meta = dir.acquire_lock(META_LOCK());  // waits for the parent
    c = meta ? 'y' : 'n';
    return ::write(done[1], &c, 1) == 1 ? 0 : 2;
  });
  ::close(go[0]);
  ::close(done[1]);
  auto writer = dir.acquire_lock(INDEX_WRITER_LOCK());
  auto meta = dir.acquire_lock(META_LOCK());
  ASSERT_TRUE(writer && meta);
  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  pollfd p{done[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'b') << "a second writer lock fails at once";
  EXPECT_TRUE(eventually([&] { return lock_has_waiter(tmp.path() / ".kestrow-meta.lock"); }));
  // An empty pipe shows that the child has not yet sent its second answer, so its request is still
  // pending.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the meta lock must wait for its holder";
  meta->release();
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  // Clears the earlier 'b', so a failed read cannot leave an old answer behind.
  c = 0;
  EXPECT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(go[1]);
  ::close(done[0]);
  // Without the 'y' the child may still be blocked on the lock, and waiting for it below could
  // hang the test.
  if (c != 'y') ::kill(child, SIGKILL);
  EXPECT_EQ(wait_status(child), 0);
}

TEST(MmapDirectoryTest, WriterSyncsOnTerminateAndBuffers) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto w = dir.open_write("f");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(bytes_of("abc")));
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "f"), 0u);  // still in the 8192-byte buffer
  ASSERT_TRUE(w->terminate_ref());
  // Terminating pushes the buffered bytes out, so the size on disk goes from 0 to 3.
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "f"), 3u);
}

TEST(MmapDirectoryTest, TempDirIsRemovedWithTheLastClone) {
  Path root;
  {
    auto dir = MmapDirectory::create_from_tempdir();
    ASSERT_TRUE(dir);
    root = dir->root();
    auto clone = dir->box_clone();
    ASSERT_TRUE(dir->atomic_write("x", bytes_of("1")));
    // Overwriting the value with an error destroys the directory object it held, so from here on
    // the clone alone keeps the folder alive.
    dir = std::unexpected(OpenDirectoryError(OpenDirectoryError::DoesNotExist{""}));
    EXPECT_TRUE(std::filesystem::exists(root / "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(WatchTest, WatcherRunsCallbacksOnLineChangesOnly) {
  ScratchDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  dir.set_watch_interval(std::chrono::milliseconds(30));
  kestrow_common::logging::LogCapture capture;
  std::atomic<int> calls{0};
  auto handle = dir.watch([&] { calls++; });
  ASSERT_TRUE(handle);
  // Counts warnings for a missing meta file; OS code 2 is ENOENT.
  const auto warnings = [&] {
    size_t n = 0;
    for (const auto& l : capture.lines()) {
      if (l.level == spdlog::level::warn && l.target == "kestrow::directory::file_watcher" &&
          l.text.starts_with("Failed to open meta file \"" + (dir.root() / "meta.json").native() +
                             "\": Os { code: 2")) {
        n++;
      }
    }
    return n;
  };
  // Two warnings show that the watcher has looked more than once, so the zero calls below mean
  // that a missing file does not count as a change.
  EXPECT_TRUE(eventually([&] { return warnings() >= 2; }));
  EXPECT_EQ(calls.load(), 0);

  ReadsOf reads(dir.root(), "meta.json");
  replace_raw(dir.root() / "meta.json", "line one\nline two\n");
  EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
  EXPECT_EQ(calls.load(), 1);
  replace_raw(dir.root() / "meta.json", "line one\r\nline two\r\n");  // line ends only
  // A callback that must not come cannot be waited for, so the test waits for proof that the new
  // content was read and acted on.
  EXPECT_TRUE(reads.watcher_has_looked());
  EXPECT_EQ(calls.load(), 1);
  replace_raw(dir.root() / "meta.json", "line one\nline three\n");
  EXPECT_TRUE(eventually([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
  handle->reset();
  replace_raw(dir.root() / "meta.json", "other\n");
  // This relies on the watcher still reading the file after its last subscriber has gone.
  EXPECT_TRUE(reads.watcher_has_looked());
  EXPECT_EQ(calls.load(), 2);  // the dropped handle unsubscribed the callback
}

TEST(WatchTest, BroadcastOutcomes) {
  WatchCallbackList list;
  {
    auto h1 = list.subscribe([] {});
    auto h2 = list.subscribe([] {});
  }
  // Both handles were dropped with the block, so the broadcast has no one to call, and that counts
  // as success.
  EXPECT_TRUE(std::move(list.broadcast()).wait());
  EXPECT_EQ(list.num_entries(), 0u);

  std::vector<int> order;
  std::mutex m;
  // The handles must stay in variables, since dropping one unsubscribes its callback.
  auto a = list.subscribe([&] {
    std::lock_guard l(m);
    order.push_back(1);
  });
  auto b = list.subscribe([] { throw kestrow::AssertionFailure("callback broke"); });
  auto c = list.subscribe([&] {
    std::lock_guard l(m);
    order.push_back(3);
  });
  // The exception thrown by the second callback does not reach this thread; wait() returns it as
  // an error.
  auto r = list.broadcast().wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(order, (std::vector<int>{1}));  // callbacks after the failing one are not called
}

TEST(RamDirectoryTest, BehavesLikeADirectory) {
  RamDirectory dir;
  auto w = dir.open_write("a");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(bytes_of("xyz")));
  ASSERT_TRUE(w->terminate_ref());
  EXPECT_EQ(text_of(*dir.open_read("a")), "xyz");
  EXPECT_TRUE(dir.open_write("a").error().is<OpenWriteError::FileAlreadyExists>());
  EXPECT_TRUE(dir.open_read("b").error().is<OpenReadError::FileDoesNotExist>());
  auto lock = dir.acquire_lock(INDEX_WRITER_LOCK());
  // The clone shares its locks with the original, so it is refused while `lock` is held.
  EXPECT_TRUE(dir.box_clone()->acquire_lock(INDEX_WRITER_LOCK()).error().is<LockError::LockBusy>());
  std::atomic<int> calls{0};
  auto h = dir.watch([&] { calls++; });
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  // Checked at once, without waiting: here the callback has already run when atomic_write returns,
  // unlike with the mapped directory, whose watcher polls the file.
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(dir.delete_file("a"));
  EXPECT_FALSE(*dir.exists("a"));
}

}  // namespace
}  // namespace kestrow::files::directory
