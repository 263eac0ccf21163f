// The desktop program's follower of the library, over a real library whose files another writer
// changes: what it says, and the index on disk it brings up to date once the library is quiet.
#include "index/library_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/index_state.h"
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
    times_.push_back(std::chrono::steady_clock::now());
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
  // When each news was heard.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LibraryNews> news_;
  std::vector<std::chrono::steady_clock::time_point> times_;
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
  std::unique_ptr<LibraryFollower> follow(int first_pause_ms = 30000) {
    return std::make_unique<LibraryFollower>(
        index_state_,
        LibraryFollower::Options{.quiet_ms = 300,
                                 .first_pause_ms = first_pause_ms,
                                 .on_news = [this](const LibraryNews& n) { heard_.news(n); },
                                 .progress =
                                     [this](const BuildProgress& p) {
                                       if (during_build_) during_build_(p);
                                       heard_.progress(p);
                                     }});
  }
  size_t on_disk(const std::string& word) {
    auto hits = search_hybrid(kept_, engine_query_runner(), word, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(hits.has_value()) << hits.error();
    return hits ? hits->size() : 0;
  }

  static size_t count(const std::vector<LibraryNews>& news, bool LibraryNews::*flag) {
    return std::count_if(news.begin(), news.end(), [&](const auto& n) { return n.*flag; });
  }
  static size_t errors(const std::vector<LibraryNews>& news) {
    return std::count_if(news.begin(), news.end(),
                         [](const auto& n) { return n.error.has_value(); });
  }
  // The footer of every file of the index's segments overwritten, as a failing disk or a stray
  // program would leave them.
  void damage_segments() {
    for (const auto& entry : fs::directory_iterator(lib_.root() / ".index" / "kestrow")) {
      const std::string name = entry.path().filename();
      if (!entry.is_regular_file() || name.starts_with('.') || name.ends_with(".json") ||
          name.ends_with(".lock"))
        continue;
      const int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << name;
      const off_t size = fs::file_size(entry.path());
      const char junk[8] = {'d', 'a', 'm', 'a', 'g', 'e', 'd', '!'};
      const size_t n = std::min<off_t>(size, sizeof junk);
      EXPECT_EQ(::pwrite(fd, junk, n, size - off_t(n)), ssize_t(n)) << name;
      ::close(fd);
    }
  }

  testing::LibraryFolder lib_;
  LibraryIndexState index_state_;
  Heard heard_;
  KeptIndexes kept_;                                        // the searches of the index on disk
  std::function<void(const BuildProgress&)> during_build_;  // on the follower's thread
};

TEST_F(Follower, TakesInAnotherWritersChangesOnceTheLibraryIsQuiet) {
  const fs::path s = add("Physics", "s1", transcript("entropy never decreases"));
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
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
  EXPECT_EQ(index_state_.desktop_index().status()->sessions_indexed, 2u);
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

// A line written while the index is first built moves neither the listing nor the count behind
// (there is no index to be behind yet): it is told all the same once the build ended and the
// library is quiet, so that the window reads again the lecture it shows, and the index takes the
// line in (the build read it, or the update that follows does).
TEST_F(Follower, ALineWrittenWhileTheIndexIsBuiltIsToldOnceTheBuildEnded) {
  const fs::path s1 = add("Physics", "s1", transcript("entropy never decreases"));
  add("Physics", "s2", transcript("heat flows from hot to cold"));
  auto follower = follow();
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));
  size_t heard_before = 0;
  bool written = false;
  auto built = index_state_.desktop_index().rebuild(
      [&](const BuildProgress&) {
        if (written) return;
        written = true;
        heard_before = heard_.news().size();
        std::ofstream(s1 / "events.jsonl", std::ios::app)
            << transcript("kittiwakes nest on cliffs") << "\n";
      },
      *common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_TRUE(written) << "the build reported no progress";
  EXPECT_TRUE(heard_.wait([&](const auto& news, const auto&) {
    return news.size() > heard_before;
  })) << "nothing was told of the line written during the build";
  ASSERT_TRUE(heard_.wait([&](const auto& news, const auto&) {
    return news.size() > heard_before && news.back().behind == 0 && !news.back().updating;
  }));
  EXPECT_EQ(on_disk("kittiwakes"), 1u);
}

// A file dated ahead of the clock (an archive unpacked from a zone to the east, a clock that runs
// ahead) is taken in once: its digest then settles it, and the follower updates nothing more
// until something else changes. A file only dated ahead, its bytes as indexed, is no change.
TEST_F(Follower, AFileDatedTomorrowIsTakenInOnce) {
  const fs::path s1 = add("Physics", "s1", transcript("entropy never decreases"));
  const fs::path s2 = add("Physics", "s2", transcript("heat flows downhill"));
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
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
  EXPECT_EQ(index_state_.desktop_index().status()->sessions_indexed, 3u);
}

// A damaged index under a running follower: each update that fails is said in the student's
// words, and tried again only after a pause that doubles, never at once; the status and the
// window's search say that the index must be rebuilt, and a rebuild mends it.
TEST_F(Follower, ADamagedIndexIsSaidInWordsAndTriedAgainOnlyAfterPauses) {
  const fs::path s = add("Physics", "s1", transcript("entropy never decreases"));
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  constexpr int kPauseMs = 300;
  auto follower = follow(kPauseMs);
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));

  damage_segments();
  std::ofstream(s / "events.jsonl", std::ios::app)
      << transcript("a kittiwake over the sea") << "\n";
  // Three failures, or (an update retried at once) many more updates than that.
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) {
    return errors(news) >= 3 || count(news, &LibraryNews::updating) >= 20;
  }));
  const auto news = heard_.news();
  const auto times = heard_.times();
  ASSERT_EQ(errors(news), 3u);
  EXPECT_LE(count(news, &LibraryNews::updating), 4u) << "an update retried with no pause";
  std::vector<std::chrono::steady_clock::time_point> tries;
  for (size_t i = 0; i < news.size(); ++i) {
    if (news[i].updating) tries.push_back(times[i]);
    if (news[i].error) {
      EXPECT_EQ(*news[i].error, LectureIndex::kIndexDamagedText);
    }
  }
  ASSERT_GE(tries.size(), 3u);
  using std::chrono::milliseconds;
  EXPECT_GE(tries[1] - tries[0], milliseconds(kPauseMs)) << "the first pause";
  EXPECT_GE(tries[2] - tries[1], milliseconds(2 * kPauseMs)) << "the pause doubles";

  const auto status = index_state_.desktop_index().status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->built);
  EXPECT_TRUE(status->damaged) << "said built and current";
  EXPECT_EQ(to_json(*status).value("damaged", false), true);
  const auto searched = index_state_.desktop_index().search(
      {.query = "entropy", .course = std::nullopt, .top_k = std::nullopt, .include = std::nullopt});
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error(), LectureIndex::kIndexDamagedText);

  follower.reset();
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  EXPECT_FALSE(index_state_.desktop_index().status()->damaged);
  EXPECT_FALSE(to_json(*index_state_.desktop_index().status()).contains("damaged"));
  EXPECT_EQ(on_disk("kittiwake"), 1u);
}

// A library restored from a backup that left the index out, under a running window: the follower
// rebuilds it once by itself. The index this program removes itself is not rebuilt.
TEST_F(Follower, AnIndexThatWentFromUnderItIsRebuiltOnceAndOneRemovedHereIsNot) {
  add("Physics", "s1", transcript("entropy never decreases"));
  add("Biology", "s2", transcript("kittiwakes nest on cliffs"));
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  auto follower = follow();
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));

  // A search while the rebuild runs answers from memory, not "index not built".
  std::optional<std::expected<std::vector<ChunkHit>, std::string>> meanwhile;
  during_build_ = [&](const BuildProgress& p) {
    if (p.label == "starting" && !meanwhile)
      meanwhile = index_state_.desktop_index().search({.query = "kittiwakes",
                                                       .course = std::nullopt,
                                                       .top_k = std::nullopt,
                                                       .include = std::nullopt});
  };

  // Renamed away, then the backup put in its place: its folders without ".index".
  const fs::path root = lib_.root();
  const fs::path old = root.parent_path() / "Marrowby.old";
  const fs::path restoring = root.parent_path() / "Marrowby.restoring";
  fs::rename(root, old);
  fs::create_directories(restoring);
  for (const char* course : {"Physics", "Biology"})
    fs::copy(old / course, restoring / course, fs::copy_options::recursive);
  fs::rename(restoring, root);

  ASSERT_TRUE(heard_.wait([](const auto&, const auto& progress) {
    return std::count(progress.begin(), progress.end(), "done") >= 1;
  })) << "rebuilt by itself";
  follower.reset();
  during_build_ = nullptr;
  const auto progress = heard_.progress();
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "done"), 1);
  ASSERT_TRUE(meanwhile.has_value());
  ASSERT_TRUE(meanwhile->has_value()) << meanwhile->error();
  EXPECT_EQ((*meanwhile)->size(), 1u);
  const auto status = index_state_.desktop_index().status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->built);
  EXPECT_EQ(status->sessions_indexed, 2u);
  EXPECT_EQ(on_disk("kittiwakes"), 1u);

  // Removed by this program: left removed, whatever the follower looks at afterwards.
  const size_t heard = heard_.news().size();
  follower = follow();
  ASSERT_TRUE(heard_.wait([&](const auto& news, const auto&) { return news.size() > heard; }));
  const size_t progress_before = heard_.progress().size();
  ASSERT_TRUE(index_state_.desktop_index().remove().has_value());
  const size_t news_before = heard_.news().size();
  add("Chemistry", "s3", transcript("benzene rings"));
  ASSERT_TRUE(heard_.wait([&](const auto& news, const auto&) {
    return news.size() > news_before && news.back().listing;
  }));
  follower.reset();
  EXPECT_EQ(heard_.progress().size(), progress_before) << "no rebuild of an index removed here";
  EXPECT_FALSE(fs::exists(lib_.root() / ".index"));
}

// Every file of the library's index at the path, by its path within it, with its bytes.
std::map<std::string, std::string> index_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".index")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The library replaced by a copy (a restore from a backup) that another program holds: the
// follower writes nothing into it, whatever changes there, and says the update held back; once
// the folder is this program's again, it brings the index there up to date.
TEST_F(Follower, WritesNothingWhileAnotherProgramHoldsTheLibrary) {
  add("Physics", "s1", transcript("entropy never decreases"));
  ASSERT_TRUE(
      index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  auto follower = follow();
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto&) { return !news.empty(); }));

  const fs::path root = lib_.root();
  const fs::path old = root.parent_path() / "Marrowby.old";
  const fs::path copy = root.parent_path() / "Marrowby.copy";
  fs::copy(root, copy, fs::copy_options::recursive);
  fs::rename(root, old);
  fs::rename(copy, root);
  follower->library_held(false);
  const auto before = index_files(root);
  ASSERT_FALSE(before.empty());
  const size_t heard = heard_.news().size();
  const size_t progress_before = heard_.progress().size();

  std::ofstream(root / "Physics" / "s1" / "events.jsonl", std::ios::app)
      << transcript("a kittiwake over the sea") << "\n";
  add("Biology", "s2", transcript("kittiwakes nest on cliffs"));
  // Until the update due is said held back, or (written all the same) an update has begun.
  ASSERT_TRUE(heard_.wait([&](const auto& news, const auto& progress) {
    return (news.size() > heard && news.back().held_back && news.back().behind == 2) ||
           progress.size() > progress_before;
  }));
  const auto news = heard_.news();
  for (size_t i = heard; i < news.size(); ++i) {
    EXPECT_FALSE(news[i].updating) << "news " << i;
    EXPECT_FALSE(news[i].listing) << "news " << i << ": the page lists nothing meanwhile";
  }
  ASSERT_EQ(heard_.progress().size(), progress_before) << "an update ran";
  EXPECT_TRUE(news.back().held_back);
  EXPECT_EQ(index_files(root), before) << "the index at the path untouched";

  // Held again: the index at the path brought up to date, the listing told.
  const size_t held_back_at = heard_.news().size();
  follower->library_held(true);
  ASSERT_TRUE(heard_.wait([](const auto& news, const auto& progress) {
    return !progress.empty() && progress.back() == "done" && news.back().behind == 0 &&
           !news.back().updating;
  }));
  follower.reset();
  const auto after = heard_.news();
  EXPECT_TRUE(after[held_back_at].listing);
  EXPECT_FALSE(after.back().held_back);
  EXPECT_EQ(on_disk("kittiwake"), 1u);
  EXPECT_EQ(on_disk("kittiwakes"), 1u);
  EXPECT_NE(index_files(root), before);
}

}  // namespace
}  // namespace marrowby_lib::index
