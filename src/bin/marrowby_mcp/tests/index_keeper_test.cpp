// The server used alone keeps the index on disk up to date: sessions changed behind the index are
// taken in by the server's own update once the library is quiet, and its answers are then those
// of a fresh rebuild. A window's lock on the library keeps the server from writing; a window whose
// follower starts during the server's update waits for it and finds nothing behind; and where the
// index cannot be written, the reply says that the index is behind and why, the answers still
// right. Each runs the real program.
#include "mcp/index_keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/open_below.h"
#include "index/engine/library_sources.h"
#include "index/lecture_index.h"
#include "index/library_follower.h"
#include "index/tests/random_library.h"
#include "mcp_test_support.h"
#include "program_runner.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"
#include "testing/small_disk.h"

namespace marrowby_mcp::keeper_test {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::eventually;
using marrowby_lib::testing::ScopedEnv;
using nlohmann::json;

struct ToolCall {
  const char* tool;
  json arguments;
};

const std::vector<ToolCall>& tool_calls() {
  static const std::vector<ToolCall> all = {
      {"search_transcripts", {{"query", "entropy"}, {"top_k", 200}}},
      {"search_transcripts", {{"query", "\"heat engine\""}, {"top_k", 200}}},
      {"search_sessions", {{"query", "carnot OR protein"}, {"top_k", 200}}},
      {"search_sessions",
       {{"query", "\"ideal ga\"*"}, {"include", {"slide", "note"}}, {"top_k", 200}}},
      {"search_sessions", {{"query", "work"}, {"course", "Biology"}, {"top_k", 200}}},
  };
  return all;
}

// A reply's hits without their scores (which count documents deleted and not yet merged away),
// sorted.
std::vector<std::string> hit_set(const json& result) {
  std::vector<std::string> out;
  const json content = result.value("content", json::array());
  const json hits =
      content.empty() ? json() : json::parse(content[0].value("text", ""), nullptr, false);
  EXPECT_TRUE(hits.is_array()) << result.dump();
  if (!hits.is_array()) return out;
  for (json hit : hits) {
    hit.erase("score");
    out.push_back(hit.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<std::string>> answers_of(testing::LiveProgram& server) {
  std::vector<std::vector<std::string>> out;
  for (const ToolCall& c : tool_calls()) out.push_back(hit_set(server.call(c.tool, c.arguments)));
  return out;
}

// The real program's answers on a copy of the library rebuilt whole in a home of its own.
std::vector<std::vector<std::string>> fresh_answers(const fs::path& library) {
  marrowby_lib::testing::TempHome fresh;
  ScopedEnv home("HOME", fresh.home().string());
  fs::copy(library, fresh.library_root(), fs::copy_options::recursive);
  fs::remove_all(fresh.library_root() / ".index");
  marrowby_lib::testing::let_files_settle(fresh.library_root(), std::chrono::milliseconds(100));
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  EXPECT_TRUE(built.has_value()) << built.error();
  testing::LiveProgram server;
  return answers_of(server);
}

// The sessions the index on disk lags behind the library now, by a whole pass over the library
// against the record the index keeps (its pending sessions included); SIZE_MAX without a record.
size_t sessions_behind(const fs::path& root) {
  auto record = marrowby_lib::index::read_library_sources();
  if (!record || !*record) return SIZE_MAX;
  auto base = marrowby_lib::common::open_base_folder(root);
  if (!base) return SIZE_MAX;
  marrowby_lib::index::SourceChecks checks;
  auto changes = marrowby_lib::index::changed_sessions(checks, base->get(), **record);
  if (!changes) return SIZE_MAX;
  return changes->changed.size();
}

// Appends transcript lines saying `words` to the session's log.
void say_in(const fs::path& session, const std::string& words, int lines = 1) {
  std::ofstream log(session / "events.jsonl", std::ios::app);
  for (int k = 0; k < lines; ++k) {
    log << json{{"t", "transcript"},
                {"text", words + " " + std::to_string(k)},
                {"timestamp_ms", 1000 + k},
                {"end_ms", 1500 + k}}
               .dump()
        << "\n";
  }
}

// Whether a whole-file lock on `file` is held by process `pid`, by the system's table of locks.
bool flock_held_by(const fs::path& file, pid_t pid) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long holder = 0;
    fields >> number >> kind >> mode >> access >> holder >> where;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    if (kind != "FLOCK" || holder != pid) continue;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino) != 3) continue;
    if (ino == st.st_ino && major_no == ::major(st.st_dev) && minor_no == ::minor(st.st_dev))
      return true;
  }
  return false;
}

// The lock a window takes on the library folder, for as long as it lives.
class WindowLock {
 public:
  explicit WindowLock(const fs::path& library)
      : fd_(::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~WindowLock() { ::close(fd_); }
  WindowLock(const WindowLock&) = delete;
  WindowLock& operator=(const WindowLock&) = delete;

 private:
  int fd_;
};

class IndexKeeperTest : public ::testing::Test {
 protected:
  // A library of `sessions` sessions with an index of it, then changed behind the index.
  void SetUp() override {
    library_ = std::make_unique<marrowby_lib::index::testing::RandomLibrary>(root(), 5);
  }
  void build(size_t sessions) {
    library_->populate(sessions);
    auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
        nullptr, *marrowby_lib::common::shared_system_clock());
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_EQ(sessions_behind(root()), 0u);
  }
  void change_behind(int changes) {
    for (int k = 0; k < changes; ++k) library_->change();
    const auto all = library_->sessions();
    for (size_t k = 0; k < all.size(); k += 2) say_in(all[k], "entropy of a heat engine");
    ASSERT_GT(sessions_behind(root()), 0u);
  }
  virtual fs::path root() const { return home_.root(); }

  testing::Library home_;
  ScopedEnv env_{"HOME", home_.home().string()};
  std::unique_ptr<marrowby_lib::index::testing::RandomLibrary> library_;
};

TEST_F(IndexKeeperTest, TheServerAloneBringsTheIndexUpToDateOnceTheLibraryIsQuiet) {
  build(12);
  change_behind(10);
  testing::LiveProgram server;
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(eventually([&] { return sessions_behind(root()) == 0; }))
      << "still behind: " << sessions_behind(root()) << "\n"
      << server.err();
  // Its answers are those of a fresh rebuild, and no reply says the index is behind.
  const auto running = answers_of(server);
  const auto fresh = fresh_answers(root());
  size_t hits = 0;
  for (size_t k = 0; k < fresh.size(); ++k) {
    EXPECT_EQ(running[k], fresh[k]) << tool_calls()[k].tool << " " << tool_calls()[k].arguments;
    hits += fresh[k].size();
  }
  EXPECT_GT(hits, 10u) << "queries that find something";
  const json reply = server.call("search_transcripts", {{"query", "entropy"}});
  EXPECT_EQ(reply["content"].size(), 1u) << reply.dump();
  // A change while it runs is taken in as well.
  say_in(library_->sessions().front(), "reservoir");
  EXPECT_TRUE(eventually([&] { return sessions_behind(root()) == 0; }));
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(IndexKeeperTest, WithoutAnIndexOfThisVersionTheServerAloneBuildsOne) {
  const fs::path manifest = root() / ".index" / "manifest.json";
  struct Case {
    const char* what;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"no index built", [] {}},
      {"an index of an earlier version",
       [&] {
         // What every version before the content version wrote: the manifest without the key.
         auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
             nullptr, *marrowby_lib::common::shared_system_clock());
         ASSERT_TRUE(built.has_value()) << built.error();
         const std::string text = marrowby_lib::testing::read_file(manifest);
         const size_t key = text.rfind(",\n  \"content_version\"");
         ASSERT_NE(key, std::string::npos);
         marrowby_lib::testing::write_file(manifest, text.substr(0, key) + "\n}");
       }},
  };
  library_->populate(8);
  marrowby_lib::testing::let_files_settle(root(), std::chrono::milliseconds(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / ".index");
    c.leave();
    auto before = marrowby_mcp::testing::test_index().desktop_index().status();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(!before->built || before->out_of_date);
    testing::LiveProgram server;
    EXPECT_TRUE(eventually([&] {
      auto status = marrowby_mcp::testing::test_index().desktop_index().status();
      return status && status->built && !status->out_of_date && sessions_behind(root()) == 0;
    })) << server.err();
    EXPECT_EQ(answers_of(server), fresh_answers(root()));
    EXPECT_EQ(server.finish(), 0);
  }
}

TEST_F(IndexKeeperTest, AWindowHoldingTheLibraryKeepsTheServerFromWriting) {
  build(8);
  change_behind(6);
  const size_t behind = sessions_behind(root());
  std::optional<WindowLock> window(std::in_place, root());
  testing::LiveProgram server;
  // Once quiet, the server asks before its update, and leaves the index to the window.
  ASSERT_TRUE(
      server.err_says("a Marrowby window holds the library", marrowby_lib::testing::kLastGuard))
      << server.err();
  EXPECT_EQ(sessions_behind(root()), behind) << "written while a window held the library";
  EXPECT_FALSE(flock_held_by(root() / ".index" / "kestrow" / ".kestrow-writer.lock", server.pid()));
  // Its answers are right all the same, read from the library meanwhile.
  EXPECT_EQ(answers_of(server), fresh_answers(root()));
  // The window gone, the server asks again before its next update and takes over.
  window.reset();
  EXPECT_TRUE(eventually([&] { return sessions_behind(root()) == 0; })) << server.err();
  EXPECT_TRUE(
      server.err_says("no window holds the library any more", marrowby_lib::testing::kLastGuard));
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(IndexKeeperTest, AWindowStartingDuringTheServersUpdateWaitsAndFindsNothingBehind) {
  build(30);
  const fs::path writer_lock = root() / ".index" / "kestrow" / ".kestrow-writer.lock";
  testing::LiveProgram server;
  ASSERT_TRUE(server.started());
  // Changes large enough that the server's update is seen under way; a round it finished unseen is
  // followed by another.
  bool seen = false;
  for (int round = 0; round < 8 && !seen; ++round) {
    for (const fs::path& s : library_->sessions())
      say_in(s, "carnot cycle round " + std::to_string(round), 400);
    ASSERT_TRUE(eventually([&] {
      seen = flock_held_by(writer_lock, server.pid());
      return seen || sessions_behind(root()) == 0;
    }));
  }
  ASSERT_TRUE(seen) << "the server's update was never seen under way";

  // A window starts now: it takes the library, and its follower finds the index being written.
  WindowLock window(root());
  std::mutex mutex;
  std::vector<marrowby_lib::index::LibraryNews> news;
  std::vector<marrowby_lib::index::BuildProgress> progress;
  std::atomic<bool> server_held_while_window_wrote{false};
  {
    marrowby_lib::index::LibraryFollower::Options options;
    options.quiet_ms = 0;
    options.first_pause_ms = 60000;
    options.on_news = [&](const marrowby_lib::index::LibraryNews& n) {
      std::lock_guard lock(mutex);
      news.push_back(n);
    };
    options.progress = [&](const marrowby_lib::index::BuildProgress& p) {
      if (flock_held_by(writer_lock, server.pid())) server_held_while_window_wrote.store(true);
      std::lock_guard lock(mutex);
      progress.push_back(p);
    };
    marrowby_lib::index::LibraryIndexState window_index;  // the window's own
    marrowby_lib::index::LibraryFollower follower(window_index, std::move(options));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !news.empty() && news.back().behind == 0 && !news.back().updating &&
             !flock_held_by(writer_lock, server.pid());
    }));
  }
  EXPECT_EQ(sessions_behind(root()), 0u);
  EXPECT_FALSE(server_held_while_window_wrote.load()) << "two writers at once";
  // The window repeated nothing of the server's update, and met no failure on its way.
  EXPECT_TRUE(progress.empty()) << progress.size() << " progress events, first "
                                << progress.front().label << " of " << progress.front().total;
  for (const auto& n : news) EXPECT_FALSE(n.error.has_value()) << *n.error;
  EXPECT_EQ(server.finish(), 0);
}

// The inotify queues the process holds, by its open files.
size_t inotify_queues(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// The index's lag, the keeper and the marker lists of every search read one queue of file
// watches: a search of every source, markers included, adds no second one.
TEST_F(IndexKeeperTest, TheServerWatchesTheLibraryThroughOneQueue) {
  build(6);
  testing::LiveProgram server;
  ASSERT_TRUE(server.started());
  for (const ToolCall& c : tool_calls()) (void)server.call(c.tool, c.arguments);
  (void)server.call("search_sessions", {{"query", "nothing-holds-this-word"}});
  EXPECT_EQ(inotify_queues(server.pid()), 1u);
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(IndexKeeperTest, ASignalEndsTheServerWithTheIndexWhole) {
  build(20);
  testing::LiveProgram server;
  ASSERT_TRUE(server.started());
  const fs::path writer_lock = root() / ".index" / "kestrow" / ".kestrow-writer.lock";
  for (const fs::path& s : library_->sessions()) say_in(s, "a quiet lecture hall", 400);
  ASSERT_TRUE(eventually(
      [&] { return flock_held_by(writer_lock, server.pid()) || sessions_behind(root()) == 0; }));
  // Ended in the middle of its update (or just after it): it ends, and the index is whole, the
  // sessions either taken in or left for the next update.
  bool killed = false;
  EXPECT_EQ(server.finish(SIGTERM, &killed), 128 + SIGTERM);
  EXPECT_FALSE(killed);
  auto status = marrowby_mcp::testing::test_index().desktop_index().status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->damaged);
  auto updated = marrowby_mcp::testing::test_index().desktop_index().update(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(sessions_behind(root()), 0u);
  testing::LiveProgram again;
  EXPECT_EQ(answers_of(again), fresh_answers(root()));
}

// The library on a small disk of its own, so that its index folder can be made read-only.
class ReadOnlyIndexTest : public IndexKeeperTest {
 protected:
  void SetUp() override {
    if (!disk_.available()) GTEST_SKIP() << "no small file system: " << disk_.why();
    IndexKeeperTest::SetUp();
  }
  void TearDown() override {
    if (!index_.empty()) ::umount2(index_.c_str(), MNT_DETACH);
  }
  fs::path root() const override { return disk_.path() / "Marrowby"; }
  // The index folder seen read-only from here on (by this process and the server it starts).
  bool make_index_read_only() {
    index_ = root() / ".index";
    if (::mount(index_.c_str(), index_.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    return ::mount(nullptr, index_.c_str(), nullptr,
                   MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

  marrowby_lib::testing::SmallDisk disk_{256u << 20};
  ScopedEnv disk_home_{"HOME", disk_.path().string()};
  fs::path index_;
};

TEST_F(ReadOnlyIndexTest, TheReplySaysTheIndexIsBehindAndWhyAndTheAnswersStayRight) {
  build(10);
  change_behind(6);
  const size_t behind = sessions_behind(root());
  ASSERT_TRUE(make_index_read_only()) << std::strerror(errno);
  testing::LiveProgram server;
  // Once the library and the server were quiet, its update fails, and it says so in its log.
  ASSERT_TRUE(server.err_says("the search index could not be kept up to date",
                              marrowby_lib::testing::kLastGuard))
      << server.err();
  const json reply = server.call("search_transcripts", {{"query", "entropy"}, {"top_k", 200}});
  ASSERT_EQ(reply.value("content", json::array()).size(), 2u) << reply.dump();
  EXPECT_FALSE(reply.value("isError", false));
  const std::string note = reply["content"][1]["text"].get<std::string>();
  EXPECT_NE(note.find(std::to_string(behind) + " sessions behind"), std::string::npos) << note;
  EXPECT_NE(note.find("may not write the search index's folder"), std::string::npos) << note;
  EXPECT_EQ(sessions_behind(root()), behind);
  EXPECT_EQ(answers_of(server), fresh_answers(root()));
  // A tool other than the searches says nothing of it.
  EXPECT_EQ(server.call("list_courses", json::object())["content"].size(), 1u);
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
}  // namespace marrowby_mcp::keeper_test
