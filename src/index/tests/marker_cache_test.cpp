// The markers kept per event log: a log that changed in any way is read again, one that did not is
// not, and the answer is always that of reading the log now.
#include "index/marker_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/open_below.h"
#include "index/markers.h"
#include "index/tests/library_folder.h"

namespace marrowby_lib::index {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::set_mtime;

std::string marker(const std::string& note) { return testing::marker_line(note); }

// Overwrites the file's bytes in place (same inode).
void overwrite(const fs::path& file, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr time_t kLongAgo = 1'600'000'000;  // 2020

// The notes of the markers, as the cache gives them and as reading the log now gives them.
std::vector<std::string> notes(const LogMarkers& markers) {
  std::vector<std::string> out;
  for (const LogMarker& m : *markers) out.push_back(m.event["note"]);
  return out;
}

class MarkerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.add_session("Physics", "s1", {{"date", "2024-03-01"}});
    log_ = library_.session("Physics", "s1") / "events.jsonl";
    library_.file(log_, marker("one") + R"({"t":"transcript","text":"x"})" + "\n");
    set_mtime(log_, kLongAgo);
    auto root = marrowby_lib::common::open_base_folder(library_.root());
    ASSERT_TRUE(root.has_value());
    root_ = std::move(*root);
    const std::string_view names[] = {"Physics"};
    auto course = marrowby_lib::common::open_folder_below(root_.get(), names);
    ASSERT_TRUE(course.has_value());
    course_ = std::move(*course);
  }

  LogMarkers markers(MarkerCache& cache) {
    const fs::path root = library_.root();
    const std::string course = "Physics", session = "s1";
    LogMarkers got = cache.markers(LogPlace{root, root_.get(), course_.get(), course, session});
    // The reference: the log read now.
    std::ifstream in(log_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> now;
    if (fs::exists(log_))
      for (const nlohmann::json& e : parse_marker_lines(bytes, "Physics/s1"))
        now.push_back(e["note"]);
    EXPECT_EQ(notes(got), now);
    return got;
  }

  testing::LibraryFolder library_;
  fs::path log_;
  marrowby_lib::common::UniqueFd root_;
  marrowby_lib::common::UniqueFd course_;
};

// A clock an hour ahead: every file time counts as settled, so only the status decides.
timespec an_hour_ahead() {
  timespec t = MarkerCache::realtime_now();
  t.tv_sec += 3600;
  return t;
}

TEST_F(MarkerCacheTest, EveryKindOfChangeIsReadAgainAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"appended",
       [](const fs::path& log) {
         std::ofstream(log, std::ios::app) << marker("two");
         set_mtime(log, kLongAgo);
       },
       {"one", "two"}},
      {"same size, other time",
       [](const fs::path& log) {
         overwrite(log, marker("uno"));
         set_mtime(log, kLongAgo + 60);
       },
       {"uno"}},
      {"replaced by another file",
       [](const fs::path& log) {
         marrowby_lib::testing::write_file(log.string() + ".new", marker("neu"));
         set_mtime(log.string() + ".new", kLongAgo);
         fs::rename(log.string() + ".new", log);
       },
       {"neu"}},
      {"its line cut inside a character",
       [](const fs::path& log) {
         overwrite(log, "\xFF");
         set_mtime(log, kLongAgo + 60);
       },
       {}},
      {"deleted", [](const fs::path& log) { fs::remove(log); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library_.file(log_, marker("one") + R"({"t":"transcript","text":"x"})" + "\n");
    set_mtime(log_, kLongAgo);
    MarkerCache cache(an_hour_ahead);
    EXPECT_EQ(notes(markers(cache)), std::vector<std::string>{"one"});
    EXPECT_EQ(notes(markers(cache)), std::vector<std::string>{"one"});
    EXPECT_EQ(cache.reads(), 1u) << "an unchanged log is not read again";
    c.change(log_);
    EXPECT_EQ(notes(markers(cache)), c.after);
    EXPECT_EQ(notes(markers(cache)), c.after);
  }
}

// With the real clock: the log's status-change time is recent, so a rewrite of the same size that
// puts back the same modification time (the status-change time may then be the same too, file
// times come in steps) is still read again.
TEST_F(MarkerCacheTest, ARecentLogIsReadAgainWhateverItsStatus) {
  MarkerCache cache;
  EXPECT_EQ(notes(markers(cache)), std::vector<std::string>{"one"});
  overwrite(log_, marker("uno"));
  set_mtime(log_, kLongAgo);
  EXPECT_EQ(notes(markers(cache)), std::vector<std::string>{"uno"});
  EXPECT_EQ(cache.reads(), 2u);
}

}  // namespace
}  // namespace marrowby_lib::index
