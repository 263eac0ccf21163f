// The desktop program's follower of the library, over a real library whose files another writer
// changes: what it says, and the index on disk it brings up to date once the library is quiet.
#include "index/library_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/search.h"
#include "index/index_status.h"
#include "index/lecture_index.h"
#include "library_folder.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

// What the follower said and reported, with waits for what a test expects.
class Heard {
 public:
  void news(const LibraryNews& n) {
    std::lock_guard lock(mutex_);
    news_.push_back(n);
    cv_.notify_all();
  }
  void progress(const BuildProgress& p) {
    std::lock_guard lock(mutex_);
    progress_.push_back(p.label);
    cv_.notify_all();
  }
  // Waits (a minute at most, a guard against a hang) until `done` holds of what was heard.
  bool wait(const std::function<bool(const std::vector<LibraryNews>&,
                                     const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done(news_, progress_); });
  }
  std::vector<LibraryNews> news() {
    std::lock_guard lock(mutex_);
    return news_;
  }
  std::vector<std::string> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LibraryNews> news_;
  std::vector<std::string> progress_;
};

class Follower : public ::testing::Test {
 protected:
  fs::path add(const std::string& course, const std::string& id, const std::string& line) {
    const fs::path s = lib_.add_session(course, id, {{"date", "2025-03-03"}});
    lib_.file(s / "events.jsonl", line + "\n");
    return s;
  }
  static std::string transcript(const std::string& text) {
    return nlohmann::json{{"t", "transcript"}, {"text", text}, {"timestamp_ms", 1000}}.dump();
  }
  std::unique_ptr<LibraryFollower> follow() {
    return std::make_unique<LibraryFollower>(LibraryFollower::Options{
        .quiet_ms = 300,
        .on_news = [this](const LibraryNews& n) { heard_.news(n); },
        .progress = [this](const BuildProgress& p) { heard_.progress(p); }});
  }
  static size_t on_disk(const std::string& word) {
    auto hits = search_hybrid(engine_query_runner(), word, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(hits.has_value()) << hits.error();
    return hits ? hits->size() : 0;
  }

  testing::LibraryFolder lib_;
  Heard heard_;
};

TEST_F(Follower, TakesInAnotherWritersChangesOnceTheLibraryIsQuiet) {
  const fs::path s = add("Physics", "s1", transcript("entropy never decreases"));
  ASSERT_TRUE(desktop_lecture_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  auto follower = follow();
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }))
      << "the first look";

  // A line appended by another writer, then a session copied in from elsewhere.
  std::ofstream(s / "events.jsonl", std::ios::app)
      << transcript("a kittiwake over the sea") << "\n";
  add("Biology", "s2", transcript("kittiwakes nest on cliffs"));

  ASSERT_TRUE(heard_.wait([](const auto& news, const auto& progress) {
    return !progress.empty() && progress.back() == "done" && !news.empty() &&
           news.back().behind == 0 && !news.back().updating;
  })) << "the index brought up to date and said so";
  EXPECT_EQ(on_disk("kittiwake"), 1u);
  EXPECT_EQ(on_disk("kittiwakes"), 1u);

  const auto news = heard_.news();
  EXPECT_TRUE(std::any_of(news.begin() + 1, news.end(), [](const auto& n) { return n.listing; }))
      << "a session came: the listing changed";
  const auto updating = std::find_if(news.begin(), news.end(), [](auto& n) { return n.updating; });
  ASSERT_NE(updating, news.end());
  EXPECT_GE(updating->behind, 1u);
  EXPECT_FALSE(updating->error.has_value());
  EXPECT_EQ(heard_.progress().front(), "starting");
  EXPECT_EQ(desktop_lecture_index().status()->sessions_indexed, 2u);
}

TEST_F(Follower, WithoutAnIndexFollowsTheListingAndBuildsNothing) {
  add("Physics", "s1", transcript("entropy never decreases"));
  auto follower = follow();
  // The first look tells of the listing, and so does a course that comes after it.
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));
  EXPECT_TRUE(heard_.news().front().listing);
  add("Biology", "s2", transcript("kittiwakes nest on cliffs"));
  ASSERT_TRUE(heard_.wait(
      [](const auto& news, const auto&) { return news.size() >= 2 && news.back().listing; }));
  follower.reset();
  for (const auto& n : heard_.news()) {
    EXPECT_EQ(n.behind, 0u);
    EXPECT_FALSE(n.updating);
  }
  EXPECT_TRUE(heard_.progress().empty());
  EXPECT_FALSE(fs::exists(lib_.root() / ".index")) << "no index made";
}

// A file dated ahead of the clock (an archive unpacked from a zone to the east, a clock that runs
// ahead) is taken in once: its digest then settles it, and the follower updates nothing more
// until something else changes. A file only dated ahead, its bytes as indexed, is no change.
TEST_F(Follower, AFileDatedTomorrowIsTakenInOnce) {
  const fs::path s1 = add("Physics", "s1", transcript("entropy never decreases"));
  const fs::path s2 = add("Physics", "s2", transcript("heat flows downhill"));
  ASSERT_TRUE(desktop_lecture_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  auto follower = follow();
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));

  const timespec tomorrow[2] = {{std::time(nullptr) + 86'400, 0}, {std::time(nullptr) + 86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s2 / "events.jsonl").c_str(), tomorrow, 0), 0);
  std::ofstream(s1 / "events.jsonl", std::ios::app)
      << transcript("a kittiwake over the sea") << "\n";
  ASSERT_EQ(::utimensat(AT_FDCWD, (s1 / "events.jsonl").c_str(), tomorrow, 0), 0);
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto& progress) {
    return !progress.empty() && progress.back() == "done" && news.back().behind == 0 &&
           !news.back().updating;
  })) << "taken in, and nothing left behind";
  EXPECT_EQ(on_disk("kittiwake"), 1u);

  // Another change afterwards: its update is the second, with none between.
  add("Biology", "s3", transcript("puffins nest in burrows"));
  ASSERT_TRUE(heard_.wait([](const auto&, const auto& progress) {
    return std::count(progress.begin(), progress.end(), "done") >= 2;
  }));
  EXPECT_EQ(on_disk("puffins"), 1u);
  follower.reset();
  const auto progress = heard_.progress();
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "starting"), 2) << "two updates in all";
  EXPECT_EQ(desktop_lecture_index().status()->sessions_indexed, 3u);
}

}  // namespace
}  // namespace marrowby_lib::index
