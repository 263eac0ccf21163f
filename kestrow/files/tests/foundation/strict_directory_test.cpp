// The strict form of MmapDirectory: files reached without following links, regular files only,
// never blocking, and the read-only access that writes and creates nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow_common/logging.h"
#include "test_support.h"

namespace kestrow::files::directory {
namespace {

namespace fs = std::filesystem;
using kestrow::testing::bytes_of;
using kestrow::testing::ScratchDir;
using kestrow::testing::write_raw;

// Drives strict-mode MmapDirectory against real files in a scratch folder. The fixture puts the
// opened folder next to an outside folder holding one file with known bytes, and tests plant
// links, FIFOs and devices with direct system calls. Results are then checked with plain stream
// reads and listings that bypass the directory under test, so a write that escaped through a link
// shows up as a changed byte or an extra name. Calls that could hang run under a process alarm,
// and the watcher test polls captured log lines against a deadline.
std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Links are listed by their own names, dangling ones included. The set makes comparisons
// independent of the iteration order, which the filesystem library leaves unspecified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
  return names;
}

// A last guard against a call that blocks: should the test still run after a bound far above any
// normal run, the alarm ends the test program, which fails the test instead of hanging it.
class BlockGuard {
 public:
  // SIGALRM's default action ends the process. A process has one alarm timer, so guards must not
  // overlap: a second would replace the first one's deadline, and its destructor would leave the
  // first without any.
  BlockGuard() { ::alarm(120); }
  ~BlockGuard() { ::alarm(0); }
  // A copy's destructor would cancel the alarm while the original still relies on it.
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
};

// What a strict directory makes of an entry that is not a plain regular file.
struct Planted {
  const char* what;
  const char* refusal;  // the text the refusal carries
  // Plants the entry at `at`; false when this machine does not allow it (mknod without the right).
  std::function<bool(const fs::path& at, const fs::path& outside)> plant;
};

// The link rows expect the link text whatever the target is, so a link to a device must be refused
// as a link and not as a special file.
const std::vector<Planted>& planted_kinds() {
  static const std::vector<Planted> kinds = {
      {"a link to a file outside", kLinkNotFollowedText,
       [](const fs::path& at, const fs::path& outside) {
         return ::symlink(outside.c_str(), at.c_str()) == 0;
       }},
      {"a link to the zero device", kLinkNotFollowedText,
       [](const fs::path& at, const fs::path&) { return ::symlink("/dev/zero", at.c_str()) == 0; }},
      {"a dangling link", kLinkNotFollowedText,
       [](const fs::path& at, const fs::path& outside) {
         // Nothing creates "gone", so a call that created a file through this link would add a
         // second name to the outside folder, which the listing check after the calls catches.
         return ::symlink((outside.parent_path() / "gone").c_str(), at.c_str()) == 0;
       }},
      {"a FIFO", kNotRegularFileText,
       [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"the zero device", kNotRegularFileText,
       [](const fs::path& at, const fs::path&) {
         // Creating a device node normally needs privilege; without it this returns false and the
         // caller skips the case.
         return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
       }},
  };
  return kinds;
}

class StrictDirectoryTest : public ::testing::Test {
 protected:
  // "secret" is the only entry in its folder, so tests can compare that folder's listing with
  // exactly {"secret"}.
  void SetUp() override {
    folder_ = tmp_.path() / "index";
    fs::create_directory(folder_);
    fs::create_directory(tmp_.path() / "outside");
    outside_ = tmp_.path() / "outside" / "secret";
    write_raw(outside_, "outside bytes");
  }
  MmapDirectory open(FolderAccess access) {
    auto dir = MmapDirectory::open_strict(folder_, access);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(dir) << dir.error().debug_string();
    return std::move(*dir);
  }

  ScratchDir tmp_;
  fs::path folder_;
  fs::path outside_;
};

TEST_F(StrictDirectoryTest, ReadsWritesAndLocksRegularFiles) {
  auto dir = open(FolderAccess::ReadWrite);
  EXPECT_EQ(dir.root(), folder_);
  auto w = dir.open_write("a.idx");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(bytes_of("segment bytes")));
  ASSERT_TRUE(w->terminate_ref());
  // A name can be opened for writing once; a second attempt is refused and does not truncate the
  // finished file.
  EXPECT_TRUE(dir.open_write("a.idx").error().is<OpenWriteError::FileAlreadyExists>());
  auto slice = dir.open_read("a.idx");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->read_bytes()->as_string_view(), "segment bytes");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(*dir.atomic_read("meta.json"), bytes_of("{}"));
  EXPECT_TRUE(dir.atomic_read("none").error().is<OpenReadError::FileDoesNotExist>());
  EXPECT_TRUE(*dir.exists("a.idx"));
  EXPECT_FALSE(*dir.exists("none"));
  ASSERT_TRUE(dir.sync_directory());
  {
    // The inner scope matters: the second attempt must find the lock busy while writer lives, and
    // the attempt after the scope succeeds only because writer has been destroyed.
    auto writer = dir.acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_TRUE(writer);
    EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK()).error().is<LockError::LockBusy>());
  }
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK()));
  ASSERT_TRUE(dir.delete_file("a.idx"));
  EXPECT_TRUE(dir.delete_file("a.idx").error().is<DeleteError::FileDoesNotExist>());
  // The lock file stays after its lock is released, and the atomic write leaves no helper file
  // behind.
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"meta.json", ".kestrow-writer.lock"}));
}

TEST_F(StrictDirectoryTest, TheFolderItselfMustNotBeALink) {
  const fs::path link = tmp_.path() / "linked";
  fs::create_directory_symlink(folder_, link);
  auto dir = MmapDirectory::open_strict(link, FolderAccess::ReadWrite);
  ASSERT_FALSE(dir);
  // The link's target is a valid folder, so the refusal can only come from the link itself.
  EXPECT_NE(dir.error().debug_string().find(kLinkNotFollowedText), std::string::npos);
  EXPECT_TRUE(MmapDirectory::open_strict(tmp_.path() / "none", FolderAccess::ReadOnly)
                  .error()
                  .is<OpenDirectoryError::DoesNotExist>());
  EXPECT_TRUE(MmapDirectory::open_strict(outside_, FolderAccess::ReadOnly)
                  .error()
                  .is<OpenDirectoryError::NotADirectory>());
}

// Every way in to an entry that is a link or a special file: nothing is read through it or from
// it, nothing outside changes, and no call waits.
TEST_F(StrictDirectoryTest, LinksAndSpecialFilesAreRefusedWithoutBlocking) {
  for (const auto& kind : planted_kinds()) {
    SCOPED_TRACE(kind.what);
    for (const char* name : {"meta.json", "0123.idx", ".kestrow-meta.lock"}) {
      SCOPED_TRACE(name);
      const fs::path at = folder_ / name;
      // A kind that cannot be planted is logged and skipped, not failed; nothing was created, so
      // there is nothing to remove.
      if (!kind.plant(at, outside_)) {
        GTEST_LOG_(INFO) << "cannot plant " << kind.what << " here: " << std::strerror(errno);
        continue;
      }
      const std::string refusal = kind.refusal;
      std::ostringstream out;
      {
        const BlockGuard guard;
        for (auto access : {FolderAccess::ReadWrite, FolderAccess::ReadOnly}) {
          auto dir = *MmapDirectory::open_strict(folder_, access);
          auto handle = dir.get_file_handle(name);
          out << (handle ? "read" : handle.error().debug_string()) << "\n";
          auto bytes = dir.atomic_read(name);
          out << (bytes ? "read" : bytes.error().debug_string()) << "\n";
          out << "exists " << (dir.exists(name).value_or(false) ? "yes" : "no") << "\n";
          // A blocking lock is the harshest case: it must return the refusal even though the
          // request permits waiting.
          auto lock = dir.acquire_lock(Lock{name, /*is_blocking=*/true});
          out << (lock ? "locked" : lock.error().debug_string()) << "\n";
        }
        auto rw = *MmapDirectory::open_strict(folder_, FolderAccess::ReadWrite);
        out << (rw.open_write(name).error().is<OpenWriteError::FileAlreadyExists>() ? "exists"
                                                                                    : "created")
            << "\n";
      }
      std::istringstream lines(out.str());
      std::string line;
      int refused = 0;
      // The bound is tested before getline, so the loop stops at i = 8 without consuming the ninth
      // line, which is read after it.
      for (int i = 0; i < 8 && std::getline(lines, line); ++i) {
        if (i % 4 == 2) {
          EXPECT_EQ(line, "exists yes");  // the name is taken, even if nothing is read from it
          continue;
        }
        EXPECT_NE(line.find(refusal), std::string::npos) << line;
        if (i % 4 == 3) {
          EXPECT_NE(line.find(std::string("\\\"") + name), std::string::npos) << line;
        }
        refused += 1;
      }
      // Eight lines less the two "exists" ones. The count also fails the test if the output ended
      // early.
      EXPECT_EQ(refused, 6);
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "exists");
      EXPECT_EQ(read_raw(outside_), "outside bytes");
      EXPECT_EQ(names_in(outside_.parent_path()), std::set<std::string>{"secret"});
      // Removes the entry itself, never a link's target. The next kind reuses the same names, and
      // a leftover would make its planting fail and be skipped.
      fs::remove(at);
    }
  }
}

TEST_F(StrictDirectoryTest, ReplacingOrDeletingALinkTouchesOnlyTheLink) {
  const fs::path at = folder_ / "meta.json";
  fs::create_symlink(outside_, at);
  auto dir = open(FolderAccess::ReadWrite);
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("new")));
  // Checked separately because read_raw follows links: had the write gone through the link,
  // reading here would still give "new".
  EXPECT_FALSE(fs::is_symlink(at));
  EXPECT_EQ(read_raw(at), "new");
  fs::create_symlink(outside_, folder_ / "old.idx");
  ASSERT_TRUE(dir.delete_file("old.idx"));
  // symlink_status looks at the entry itself. A plain exists follows links, so it would also
  // report false if the target had been deleted and the link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "old.idx")));
  EXPECT_EQ(read_raw(outside_), "outside bytes");
}

TEST_F(StrictDirectoryTest, ALinkedSubfolderIsNotEntered) {
  fs::create_directory_symlink(outside_.parent_path(), folder_ / "sub");
  auto dir = open(FolderAccess::ReadWrite);
  auto read = dir.atomic_read("sub/secret");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().debug_string().find(kLinkNotFollowedText), std::string::npos);
  // A link in the middle of a path hides what lies behind it, although the file is there; a link
  // as the last component counts as existing.
  EXPECT_FALSE(*dir.exists("sub/secret"));
  EXPECT_FALSE(dir.atomic_write("sub/new", bytes_of("x")));
  EXPECT_FALSE(dir.open_write("sub/new"));
  EXPECT_EQ(names_in(outside_.parent_path()), std::set<std::string>{"secret"});
}

// The metadata watcher reads meta.json through the open folder too: a FIFO there is reported on
// every look instead of holding the watcher, and a regular file put in its place is seen.
TEST_F(StrictDirectoryTest, TheWatcherNeverWaitsOnASpecialMetaFile) {
  ASSERT_EQ(::mkfifo((folder_ / "meta.json").c_str(), 0600), 0);
  auto dir = open(FolderAccess::ReadOnly);
  dir.set_watch_interval(std::chrono::milliseconds(20));
  // Capturing starts before the watch so that the first warning is not missed.
  kestrow_common::logging::LogCapture capture;
  std::atomic<int> calls{0};
  auto handle = dir.watch([&] { calls++; });
  ASSERT_TRUE(handle);
  const auto refusals = [&] {
    size_t n = 0;
    for (const auto& l : capture.lines())
      if (l.level == spdlog::level::warn && l.text.find(kNotRegularFileText) != std::string::npos)
        n++;
    return n;
  };
  // One deadline serves both polling loops, so the whole wait is bounded at 60 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A second warning proves the watcher came back from its first look at the FIFO.
  while (refusals() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(refusals(), 2u);
  EXPECT_EQ(calls.load(), 0);
  fs::remove(folder_ / "meta.json");
  write_raw(folder_ / "meta.json", "{}\n");
  while (calls.load() < 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  handle->reset();
}

TEST_F(StrictDirectoryTest, ReadOnlyWritesNothing) {
  write_raw(folder_ / "meta.json", "{}");
  // Taken after meta.json is written, so any lock, temporary or new file made later breaks the
  // final comparison.
  const auto before = names_in(folder_);
  auto dir = open(FolderAccess::ReadOnly);
  EXPECT_EQ(*dir.atomic_read("meta.json"), bytes_of("{}"));
  auto write = dir.open_write("new.idx");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().debug_string().find("PermissionDenied"), std::string::npos);
  EXPECT_FALSE(dir.atomic_write("meta.json", bytes_of("changed")));
  EXPECT_FALSE(dir.delete_file("meta.json"));
  EXPECT_TRUE(dir.sync_directory());
  // A lock whose file is missing is granted without making the file.
  EXPECT_TRUE(dir.acquire_lock(META_LOCK()));
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK()));
  EXPECT_EQ(names_in(folder_), before);
  EXPECT_EQ(read_raw(folder_ / "meta.json"), "{}");
}

TEST_F(StrictDirectoryTest, ReadOnlyLocksWaitForAWriterThatHoldsThem) {
  auto rw = open(FolderAccess::ReadWrite);
  // Taking the lock read-write creates its file, so the read-only directory has something to
  // contend on, unlike the missing-file case above. held must live until the last check.
  auto held = rw.acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(held);
  auto ro = open(FolderAccess::ReadOnly);
  EXPECT_TRUE(ro.acquire_lock(INDEX_WRITER_LOCK()).error().is<LockError::LockBusy>());
}

}  // namespace
}  // namespace kestrow::files::directory
