// The index lag's watches as the follower and the searches share them: a change taken from the
// queue by one reader is still news to the others, a mount change is kept for the next look
// whoever polled the mount table, and sessions and courses removed by another writer change the
// listing; a log linked or written outside its folder is news.
#include "index/engine/index_lag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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

// The lag and the marker lists over one watcher, as the program has them.
struct Readers {
  explicit Readers(fs::path root) : root(std::move(root)) {}

  std::set<std::string> behind() {
    auto lagging = lag.behind(root, kNothingRecorded, std::nullopt);
    EXPECT_TRUE(lagging.has_value()) << lagging.error();
    return lagging ? names_of(*lagging) : std::set<std::string>{};
  }
  // "course/session" -> how many markers its log holds.
  std::map<std::string, size_t> walk() {
    std::map<std::string, size_t> found;
    auto walked = markers.for_each_session(
        root, std::nullopt, [&](const std::string& c, const std::string& s, const LogMarkers& m) {
          found[c + "/" + s] = m ? m->size() : 0;
          return true;
        });
    EXPECT_TRUE(walked.has_value()) << walked.error();
    return found;
  }

  fs::path root;
  LibraryWatch watcher;
  IndexLag lag{IndexLag::Options{.watcher = &watcher}};
  MarkerCache cache;
  WatchedMarkers markers{cache, {}, SIZE_MAX, &watcher};
};

void add_logged_session(const testing::LibraryFolder& lib, const std::string& course,
                        const std::string& session) {
  lib.add_session(course, session, {{"date", "2025-03-03"}});
  lib.file(lib.session(course, session) / "events.jsonl", testing::marker_line(session));
}

// One watcher for the lag and the marker lists: a folder both read is one watch of its queue and
// one entry of the one tree (a second tree of either reader would hold each watch a second time),
// a change the marker lists' walk took in still wakes the follower's wait and is seen by the lag's
// next look, and a session removed is gone from both and lets its watches go, whichever looks
// first.
TEST(OneTree, AFolderBothReadIsOneWatchAndASessionRemovedIsGoneFromBoth) {
  for (const bool lag_first : {true, false}) {
    SCOPED_TRACE(lag_first ? "the lag looks first" : "the marker lists look first");
    testing::LibraryFolder lib;
    for (const char* s : {"s1", "s2", "s3"}) add_logged_session(lib, "Physics", s);
    Readers r(lib.root());
    const auto both = [&] {
      std::pair<std::set<std::string>, std::map<std::string, size_t>> out;
      if (lag_first) out.first = r.behind();
      out.second = r.walk();
      if (!lag_first) out.first = r.behind();
      return out;
    };
    auto [behind, walked] = both();
    EXPECT_EQ(behind, (std::set<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(walked.size(), 3u);
    ASSERT_TRUE(r.lag.watching());
    // The root, the course, and each session's folder, record and log once.
    EXPECT_EQ(r.watcher.watches(), 2u + 3u * 3u);
    EXPECT_EQ(r.watcher.holds(), r.watcher.watches()) << "a watch held twice: two trees";
    EXPECT_EQ(r.lag.watches(), r.watcher.watches());
    EXPECT_EQ(r.markers.watches(), r.watcher.watches());
    const uint64_t listings = r.watcher.tree().listings();
    EXPECT_EQ(both(), std::make_pair(behind, walked));
    EXPECT_EQ(r.watcher.tree().listings(), listings) << "an unchanged library listed again";

    uint64_t seen = r.lag.generation();
    add_logged_session(lib, "Physics", "s4");
    EXPECT_EQ(r.walk().size(), 4u) << "the marker lists' own look";
    EXPECT_TRUE(r.lag.wait_for_change(seen, 60000)) << "the lag's news taken by the other reader";
    EXPECT_EQ(r.behind(), (std::set<std::string>{"s1", "s2", "s3", "s4"}));

    seen = r.lag.generation();
    const uint64_t listing = r.lag.listing_changes();
    fs::remove_all(lib.session("Physics", "s2"));
    ASSERT_TRUE(r.lag.wait_for_change(seen, 60000));
    std::tie(behind, walked) = both();
    EXPECT_EQ(behind, (std::set<std::string>{"s1", "s3", "s4"}));
    EXPECT_EQ(walked, (std::map<std::string, size_t>{
                          {"Physics/s1", 1}, {"Physics/s3", 1}, {"Physics/s4", 1}}));
    EXPECT_GT(r.lag.listing_changes(), listing);
    EXPECT_EQ(r.watcher.watches(), 2u + 3u * 3u) << "the removed session's watches kept";
    EXPECT_EQ(r.watcher.holds(), r.watcher.watches());
  }
}

// Whatever makes the library looked at afresh (the queue overflowing, the root moved away and
// back, the root replaced by a copy) is one whole pass of the one tree: both readers see it and
// answer the library as it is after it, and the root and each course are listed once for both.
TEST(OneTree, AWholePassIsOneForBothReaders) {
  long bound = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> bound;
  struct Case {
    const char* what;
    std::function<bool(const testing::LibraryFolder& lib)> change;
  };
  const Case cases[] = {
      {"the queue overflowed",
       [bound](const testing::LibraryFolder& lib) {
         // More events than the queue or the watcher keep, none of them a change to look at.
         if (bound <= 0 || bound > (1 << 20)) return false;
         const fs::path log = lib.session("Physics", "s1") / "events.jsonl";
         for (long k = 0; k < std::max<long>(bound, 16384) + 64; ++k) {
           const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
           if (::utimensat(AT_FDCWD, log.c_str(), times, 0) != 0) return false;
         }
         return true;
       }},
      {"the root moved away and back",
       [](const testing::LibraryFolder& lib) {
         fs::rename(lib.root(), lib.home() / "Away");
         fs::rename(lib.home() / "Away", lib.root());
         return true;
       }},
      {"the root replaced by a copy",
       [](const testing::LibraryFolder& lib) {
         fs::rename(lib.root(), lib.home() / "Old");
         fs::copy(lib.home() / "Old", lib.root(), fs::copy_options::recursive);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LibraryFolder lib;
    add_logged_session(lib, "Physics", "s1");
    add_logged_session(lib, "Physics", "s2");
    add_logged_session(lib, "Algebra", "s3");
    Readers r(lib.root());
    r.behind();
    r.walk();
    const LibraryTree& tree = r.watcher.tree();
    const uint64_t passes = tree.whole_passes();
    const uint64_t lag_passes = r.lag.whole_passes();
    if (!c.change(lib)) {
      GTEST_LOG_(INFO) << "cannot be made here";
      continue;
    }
    // Written while the events told nothing trustworthy: only a look afresh finds it.
    fs::remove_all(lib.session("Physics", "s2"));
    add_logged_session(lib, "Algebra", "s9");
    const uint64_t listings = tree.listings();
    EXPECT_EQ(r.behind(), (std::set<std::string>{"s1", "s3", "s9"}));
    EXPECT_EQ(r.walk(), (std::map<std::string, size_t>{
                            {"Algebra/s3", 1}, {"Algebra/s9", 1}, {"Physics/s1", 1}}));
    EXPECT_EQ(tree.whole_passes(), passes + 1);
    EXPECT_EQ(r.lag.whole_passes(), lag_passes + 1);
    EXPECT_EQ(tree.listings(), listings + 3) << "the root and two courses, once for both";
    EXPECT_EQ(r.watcher.holds(), r.watcher.watches());
    EXPECT_EQ(r.watcher.watches(), 3u + 3u * 3u);
  }
}

// A file system mounted inside the library while the watcher polls the mount table: the wait
// wakes and the next look finds what the mount holds, though the watcher's poll took the table's
// news; the marker lists find it through the same one whole pass. Run in a child with a user and mount namespace of its own (no privilege needed, nothing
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
    Readers r(lib.root());
    IndexLag& lag = r.lag;
    auto first = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
    if (!first || names_of(*first) != std::set<std::string>{"s1"} || !lag.watching()) ::_exit(2);
    r.walk();
    const uint64_t passes = r.watcher.tree().whole_passes();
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
    std::ofstream(lib.root() / "Disk/s9/events.jsonl") << testing::marker_line("on the disk");
    if (!waited.get()) ::_exit(3);
    auto next = lag.behind(lib.root(), kNothingRecorded, std::nullopt);
    if (!next || !next->contains("s9")) ::_exit(4);
    // The marker lists see what the mount holds through the same look afresh.
    if (r.walk().count("Disk/s9") != 1) ::_exit(5);
    if (r.watcher.tree().whole_passes() != passes + 1) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the wait did not hear of the mount";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the mount's news was lost to the next look";
  EXPECT_NE(WEXITSTATUS(status), 5) << "the marker lists missed what the mount holds";
  EXPECT_NE(WEXITSTATUS(status), 6) << "not one whole pass for both readers";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace marrowby_lib::index
