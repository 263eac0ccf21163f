// The index lag's watches as the follower and the searches share them: a change taken from the
// queue by one reader is still news to the others, a mount change is kept for the next look
// whoever polled the mount table, and sessions and courses removed by another writer change the
// listing; a log linked or written outside its folder is news.
#include "index/engine/index_lag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "index/marker_cache.h"
#include "index/watched_markers.h"
#include "library_folder.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

const auto kNothingRecorded = std::make_shared<const LibrarySources>();

std::set<std::string> names_of(const IndexLag::Lagging& lagging) {
  std::set<std::string> out;
  for (const auto& [name, _] : lagging) out.insert(name);
  return out;
}

class Lag : public ::testing::Test {
 protected:
  void SetUp() override { lib_.add_session("Physics", "s1", {{"date", "2025-03-03"}}); }
  std::set<std::string> behind() {
    auto lagging = lag_.behind(lib_.root(), kNothingRecorded, std::nullopt);
    EXPECT_TRUE(lagging.has_value()) << lagging.error();
    return lagging ? names_of(*lagging) : std::set<std::string>{};
  }

  testing::LibraryFolder lib_;
  IndexLag lag_;
};

// The follower is busy (an update, say) while another writer adds a session and a search takes
// the queued events: the follower's next wait must still hear of that change at once.
TEST_F(Lag, AChangeTakenByASearchWakesTheNextWait) {
  ASSERT_EQ(behind(), std::set<std::string>{"s1"});
  ASSERT_TRUE(lag_.watching());
  const uint64_t seen = lag_.generation();

  lib_.add_session("Physics", "s2", {{"date", "2025-03-04"}});
  EXPECT_EQ(behind(), (std::set<std::string>{"s1", "s2"})) << "the search's own look";

  EXPECT_TRUE(lag_.wait_for_change(seen, 60000))
      << "the change the search took is lost to the wait";
  EXPECT_NE(lag_.generation(), seen);
  // Nothing new since: a wait with the generation now seen waits its time out.
  EXPECT_FALSE(lag_.wait_for_change(lag_.generation(), 50));
}

// A wait already polling the queue when a search takes the events wakes all the same.
TEST_F(Lag, AWaitUnderWayHearsOfEventsAnotherReaderTook) {
  ASSERT_EQ(behind(), std::set<std::string>{"s1"});
  const uint64_t seen = lag_.generation();
  auto waited = std::async(std::launch::async, [&] { return lag_.wait_for_change(seen, 60000); });
  for (int i = 2; i < 6; ++i) {
    lib_.add_session("Physics", "s" + std::to_string(i), {{"date", "2025-03-04"}});
    behind();
  }
  EXPECT_TRUE(waited.get());
}

// A session or course removed by another writer (rm -r, moved to the trash) is a change of the
// listing, as one added is; the lag's answer forgets it.
TEST_F(Lag, RemovalsByAnotherWriterChangeTheListing) {
  const fs::path trash = lib_.home() / ".local/share/Trash/files";
  fs::create_directories(trash);
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> remove;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"a session removed with rm -r",
       [](const fs::path& r) { fs::remove_all(r / "Physics/s2"); },
       {"s1", "s3"}},
      {"a session moved to the trash",
       [&](const fs::path& r) { fs::rename(r / "Physics/s2", trash / "s2"); },
       {"s1", "s3"}},
      {"a course removed with rm -r",
       [](const fs::path& r) { fs::remove_all(r / "Biology"); },
       {"s1", "s2"}},
      {"a course moved to the trash",
       [&](const fs::path& r) { fs::rename(r / "Biology", trash / "Biology"); },
       {"s1", "s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(trash);
    fs::create_directories(trash);
    lib_.add_session("Physics", "s2", {{"date", "2025-03-04"}});
    lib_.add_session("Biology", "s3", {{"date", "2025-03-05"}});
    ASSERT_EQ(behind(), (std::set<std::string>{"s1", "s2", "s3"}));
    const uint64_t listing = lag_.listing_changes();
    const uint64_t seen = lag_.generation();
    c.remove(lib_.root());
    ASSERT_TRUE(lag_.wait_for_change(seen, 60000));
    EXPECT_EQ(behind(), c.left);
    EXPECT_GT(lag_.listing_changes(), listing) << "no listing news for the removal";
    const uint64_t after = lag_.listing_changes();
    EXPECT_EQ(behind(), c.left);
    EXPECT_EQ(lag_.listing_changes(), after) << "told once";
  }
}

// Whether a thread of this process is blocked in poll (or ppoll) now: the watcher's own, in a
// process where nothing else polls.
bool a_thread_in_poll() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    syscall >> number;
    if (number == SYS_poll || number == SYS_ppoll) return true;
  }
  return false;
}

// A log given a second name outside its session folder after the watches came up (the folder's
// watch hears nothing of it), then written through that name: both are news.
TEST_F(Lag, ALogLinkedAndWrittenOutsideItsFolderIsNews) {
  const fs::path log = lib_.session("Physics", "s1") / "events.jsonl";
  lib_.file(log, testing::marker_line("first"));
  behind();
  marrowby_lib::testing::TempDir outside;
  const fs::path other = outside.path() / "log.jsonl";
  uint64_t seen = lag_.generation();
  fs::create_hard_link(log, other);
  EXPECT_TRUE(lag_.wait_for_change(seen, 60000)) << "a second name";
  behind();
  seen = lag_.generation();
  std::ofstream(other, std::ios::app) << testing::marker_line("second");
  EXPECT_TRUE(lag_.wait_for_change(seen, 60000)) << "a write through it";
}

// One watcher for the lag and the marker lists: a folder both watch is one watch of its queue,
// and a change the marker lists' walk read from the queue still wakes the follower's wait and is
// seen by the lag's next look.
TEST(OneWatcher, TheLagAndTheMarkerListsShareOneQueue) {
  testing::LibraryFolder lib;
  lib.add_session("Physics", "s1", {{"date", "2025-03-03"}});
  lib.file(lib.session("Physics", "s1") / "events.jsonl", testing::marker_line("first"));
  LibraryWatch watcher;
  IndexLag lag(IndexLag::Options{.watcher = &watcher});
  MarkerCache cache;
  WatchedMarkers markers(cache, {}, SIZE_MAX, &watcher);
  const auto walk = [&] {
    size_t found = 0;
    auto walked = markers.for_each_session(lib.root(), std::nullopt,
                                           [&](const auto&, const auto&, const LogMarkers& m) {
                                             found += m ? m->size() : 0;
                                             return true;
                                           });
    EXPECT_TRUE(walked.has_value()) << walked.error();
    return found;
  };
  auto first = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(walk(), 1u);
  ASSERT_TRUE(lag.watching());
  // The root, the course, the session folder and the log once each, and the lag's record.
  EXPECT_EQ(watcher.watches(), 5u);
  EXPECT_EQ(lag.watches() + markers.watches(), 9u);

  const uint64_t seen = lag.generation();
  lib.add_session("Physics", "s2", {{"date", "2025-03-04"}});
  lib.file(lib.session("Physics", "s2") / "events.jsonl", testing::marker_line("second"));
  EXPECT_EQ(walk(), 2u) << "the marker lists' own look";
  EXPECT_TRUE(lag.wait_for_change(seen, 60000)) << "the lag's news read by the other reader";
  auto next = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(names_of(*next), (std::set<std::string>{"s1", "s2"}));
}

// A file system mounted inside the library while the watcher polls the mount table: the wait
// wakes and the next look finds what the mount holds, though the watcher's poll took the table's
// news. Run in a child with a user and mount namespace of its own (no privilege needed, nothing
// mounted outside it).
TEST(LagMounts, AMountSeenByAWaitIsKeptForTheNextLook) {
  testing::LibraryFolder lib;
  lib.add_session("Physics", "s1", {{"date", "2025-03-03"}});
  lib.dir(lib.root() / "Disk");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto write = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write("/proc/self/setgroups", "deny");
    if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // A watcher of the child's own: the parent's reads the parent's queue and mount table.
    LibraryWatch watcher;
    IndexLag lag(IndexLag::Options{.watcher = &watcher});
    auto first = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
    if (!first || names_of(*first) != std::set<std::string>{"s1"} || !lag.watching()) ::_exit(2);
    const uint64_t seen = lag.generation();
    auto waited = std::async(std::launch::async, [&] { return lag.wait_for_change(seen, 60000); });
    // Mounted once the watcher polls the queue and the mount table, so that its poll is what
    // hears of it.
    while (!a_thread_in_poll()) std::this_thread::yield();
    const std::string disk = (lib.root() / "Disk").string();
    if (::mount("marrowby-test", disk.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    // Written inside the new file system: no watch of the library tells of it.
    fs::create_directories(lib.root() / "Disk/s9");
    std::ofstream(lib.root() / "Disk/s9/session.json") << R"({"date":"2025-03-09"})";
    if (!waited.get()) ::_exit(3);
    auto next = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
    if (!next || !next->contains("s9")) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the wait did not hear of the mount";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the mount's news was lost to the next look";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace marrowby_lib::index
