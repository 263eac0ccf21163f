// The search answers of both programs held against a fresh rebuild, round after round of random
// changes made behind the index: the window's search (hits and markers), the assistant's, and the
// live index over a library it cannot watch, watches only in part, or whose change queue
// overflowed, each for queries of every form the parser reads. The reference is a copy of the
// library in a second home, rebuilt whole, searched on disk alone; its markers are read from the
// logs afresh. The live index without its memory part shows that the changes matter. Also a copy
// of the library with its index (cp -a, then every file written again through a rename, as a sync
// tool does), answered from its index after one read of its files, and a log with a second name
// outside its session folder, written through that name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_index.h"
#include "index/engine/library_sources.h"
#include "index/engine/live_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/lecture_index.h"
#include "index/marker_query.h"
#include "index/text_match.h"
#include "index/unsure_stamps.h"
#include "library_folder.h"
#include "random_library.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

struct Query {
  std::string text;
  std::optional<std::string> course = std::nullopt;
  std::optional<std::vector<std::string>> include = std::nullopt;
  std::string describe() const {
    std::string out = text;
    if (course) out += " in " + *course;
    if (include) out += fmt::format(" of {}", fmt::join(*include, ","));
    return out;
  }
  bool wants_markers() const {
    return !include || std::find(include->begin(), include->end(), "marker") != include->end();
  }
};

const std::vector<Query>& queries() {
  static const std::vector<Query> all = {
      {"entropy"},
      {"heat engine"},
      {"\"heat engine\""},
      {"\"ideal ga\"*"},
      {"heat AND engine"},
      {"+carnot -cycle"},
      {"protein OR fold"},
      {"w\u00C4rme"},
      {"work", "Physics"},
      {"gas", "Biology", std::vector<std::string>{"transcript"}},
      {"heat", std::nullopt, std::vector<std::string>{"slide"}},
      {"reservoir", std::nullopt, std::vector<std::string>{"note", "highlight"}},
      {"exam"},
      {"\"question entropy\"", std::nullopt, std::vector<std::string>{"marker"}},
  };
  return all;
}

constexpr uint64_t kTopK = 200;

std::string key(const ChunkHit& h) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", source_name(h.source), h.course, h.session_id,
                     h.doc_id.value_or("-"), h.page.value_or(0), h.timestamp_ms.value_or(0),
                     h.text);
}

std::string key(const MarkerHit& m) {
  return fmt::format("{}|{}|{}|{}|{}|{}", m.course, m.session_id, m.marker, m.note,
                     m.page.value_or(0), m.timestamp_ms.value_or(0));
}

template <class Hits>
Keys keys(const Hits& hits) {
  Keys out;
  for (const auto& h : hits) out.push_back(key(h));
  std::sort(out.begin(), out.end());
  return out;
}

// The markers the query matches, read from the logs afresh.
Keys markers_read_afresh(const testing::RandomLibrary& library, const Query& q) {
  auto parsed = MarkerQuery::parse(q.text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  Keys out;
  if (!parsed) return out;
  MarkerSegments segments;
  for (const fs::path& s : library.sessions()) {
    const std::string course = s.parent_path().filename().string();
    if (q.course && *q.course != course) continue;
    auto markers = std::make_shared<std::vector<LogMarker>>();
    std::istringstream lines(testing::RandomLibrary::read(s / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("t", "") != "marker") continue;
      const std::string label = event.value("marker", "");
      const std::string note = event.value("note", "");
      markers->push_back(LogMarker{event, fold(label + " " + note)});
    }
    auto matching = parsed->matching(markers, segments);
    EXPECT_TRUE(matching.has_value()) << matching.error();
    if (!matching) continue;
    for (size_t at : *matching) {
      const auto& event = (*markers)[at].event;
      out.push_back(key(MarkerHit{.course = course,
                                  .session_id = s.filename().string(),
                                  .marker = event.value("marker", ""),
                                  .note = event.value("note", ""),
                                  .page = event.value("slide_page", uint64_t{0}),
                                  .timestamp_ms = event.value("timestamp_ms", uint64_t{0})}));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Answer {
  Keys chunks;
  Keys markers;
};

class LiveIndexDifferential : public ::testing::Test {
 protected:
  // What a fresh rebuild of the library as it stands answers: the library copied into the second
  // home, rebuilt there and searched on disk alone.
  std::vector<Answer> reference(const testing::RandomLibrary& library) {
    std::vector<Answer> out;
    const fs::path copy = fresh_.library_root();
    fs::remove_all(copy);
    fs::copy(a_.root(), copy, fs::copy_options::recursive);
    fs::remove_all(copy / ".index");
    {
      marrowby_lib::testing::ScopedEnv home("HOME", fresh_.home().string());
      KeptIndexes kept;
      auto built = build_search_index(engine_writer_factory(), nullptr);
      EXPECT_TRUE(built.has_value()) << built.error();
      for (const Query& q : queries()) {
        auto hits = search_hybrid(kept, engine_query_runner(), q.text, q.course, kTopK, q.include);
        EXPECT_TRUE(hits.has_value()) << q.describe() << ": " << hits.error();
        out.push_back({hits ? keys(*hits) : Keys{}, {}});
      }
    }
    for (size_t k = 0; k < queries().size(); ++k) {
      if (queries()[k].wants_markers()) out[k].markers = markers_read_afresh(library, queries()[k]);
      EXPECT_LT(out[k].chunks.size() + out[k].markers.size(), kTopK)
          << "every hit within one answer: " << queries()[k].describe();
    }
    return out;
  }

  static SearchRequest request(const Query& q) {
    return SearchRequest{.query = q.text, .course = q.course, .top_k = kTopK, .include = q.include};
  }

  static std::optional<Keys> live_answer(LiveIndex& live, const Query& q) {
    auto view = live.view(q.course, false);
    EXPECT_TRUE(view.has_value()) << view.error();
    if (!view) return std::nullopt;
    auto hits = search_in(engine_query_runner(), *view->index, q.text, q.course, kTopK, q.include);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    if (!hits) return std::nullopt;
    return keys(*hits);
  }

  // Every answer of this round against the reference; how many of `disk_alone`'s differ.
  size_t check_round(const testing::RandomLibrary& library, const std::vector<LiveIndex*>& lives,
                     LiveIndex& disk_alone) {
    const std::vector<Answer> want = reference(library);
    size_t differing = 0;
    for (size_t k = 0; k < queries().size(); ++k) {
      const Query& q = queries()[k];
      SCOPED_TRACE(q.describe());
      auto window = index_state_.desktop_index().search_library(request(q));
      EXPECT_TRUE(window.has_value()) << window.error();
      if (window) {
        EXPECT_EQ(keys(window->indexed), want[k].chunks) << "the window's hits";
        EXPECT_EQ(keys(window->markers), want[k].markers) << "the window's markers";
      }
      auto assistant = index_state_.assistant_index().search(request(q));
      EXPECT_TRUE(assistant.has_value()) << assistant.error();
      if (assistant) {
        EXPECT_EQ(keys(*assistant), want[k].chunks) << "the assistant's hits";
      }
      for (size_t n = 0; n < lives.size(); ++n)
        EXPECT_EQ(live_answer(*lives[n], q), want[k].chunks) << "live index " << n;
      if (live_answer(disk_alone, q) != want[k].chunks) ++differing;
    }
    return differing;
  }

  // Fills the change queue past what it holds: status changes of two files by turns, which the
  // queue cannot fold into one. False when the queue's bound is not known or too large.
  static bool overflow_queue(const fs::path& session) {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long bound = 0;
    if (!(in >> bound) || bound <= 0 || bound > (1 << 20)) return false;
    const fs::path files[] = {session / "events.jsonl", session / "session.json"};
    for (long k = 0; k < bound + 64; ++k) {
      const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      if (::utimensat(AT_FDCWD, files[k % 2].c_str(), times, 0) != 0) return false;
    }
    return true;
  }

  testing::LibraryFolder a_;
  marrowby_lib::testing::TempHome fresh_;
  LibraryIndexState index_state_;
  // What the state's searches keep.
  EngineCaches& caches_ = index_state_.parts().caches;
};

TEST_F(LiveIndexDifferential, EverySearchAnswersAsAFreshRebuildWhateverChangedBehindTheIndex) {
  // TempHome points HOME at the last one made: the library under test is the first.
  marrowby_lib::testing::ScopedEnv home("HOME", a_.home().string());
  for (const uint32_t seed : {11u, 29u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    fs::remove_all(a_.root());
    testing::RandomLibrary library(a_.root(), seed);
    library.populate(8);
    auto built = index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock());
    ASSERT_TRUE(built.has_value()) << built.error();

    LiveIndex unwatched(IndexAccess::ReadOnly, {.lag = {.watch = false}});
    LiveIndex partly_watched(IndexAccess::ReadOnly, {.lag = {.max_watches = 4}});
    LiveIndex overflowing(IndexAccess::ReadOnly, {});
    LiveIndex disk_alone(IndexAccess::ReadOnly, {.memory_part = false});
    const std::vector<LiveIndex*> lives = {&unwatched, &partly_watched, &overflowing};

    size_t differing = 0;
    bool overflowed = false;
    for (int round = 0; round < 14; ++round) {
      std::vector<std::string> changes;
      const int n = 1 + round % 3;
      for (int k = 0; k < n; ++k) changes.push_back(library.change());
      SCOPED_TRACE(fmt::format("round {}: {}", round, fmt::join(changes, "; ")));
      uint64_t passes = overflowing.lag().whole_passes();
      const bool overflow = round == 6 && overflow_queue(library.sessions().front());
      if (round == 9 || round == 12) {
        // The window catches up now and then.
        auto updated = index_state_.desktop_index().update(nullptr, *common::shared_system_clock());
        ASSERT_TRUE(updated.has_value()) << updated.error();
      }
      differing += check_round(library, lives, disk_alone);
      if (overflow) {
        EXPECT_GT(overflowing.lag().whole_passes(), passes) << "the queue overflowed";
        overflowed = true;
      }
      EXPECT_TRUE(partly_watched.lag().watching());
    }
    EXPECT_GT(differing, 0u) << "the disk alone answers as if nothing changed";
    // Hundreds of searches, and the library looked at afresh only at the first and at the
    // overflow (a mount elsewhere may add one).
    EXPECT_LE(overflowing.lag().whole_passes(), 4u);
    if (!overflowed) GTEST_LOG_(INFO) << "the change queue's bound is not known here";
  }
}

// What both programs read into memory: the sessions the live indexes read from the library.
uint64_t sessions_read(LibraryIndexState& state) {
  return live_index(state, IndexAccess::MayCreate).figures().sessions_read +
         live_index(state, IndexAccess::ReadOnly).figures().sessions_read;
}

void settle(const fs::path& root) {
  marrowby_lib::testing::let_files_settle(root, std::chrono::nanoseconds(kUnsureWithinNs));
}

TEST_F(LiveIndexDifferential, ACopyOfTheLibraryWithItsIndexIsReadOnceAndAnsweredFromItsIndex) {
  marrowby_lib::testing::TempHome copy;
  marrowby_lib::testing::ScopedEnv home("HOME", a_.home().string());
  testing::RandomLibrary library(a_.root(), 5);
  library.populate(9);
  auto built = index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
  for (int k = 0; k < 4; ++k) library.change();
  auto updated = index_state_.desktop_index().update(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(updated.has_value()) << updated.error();
  settle(a_.root());
  LiveIndex disk_alone(IndexAccess::ReadOnly, {.memory_part = false});

  // The library and its index on a second disk, restored from a backup: every inode new.
  testing::copy_keeping_times(a_.root(), copy.library_root());
  settle(copy.library_root());
  marrowby_lib::testing::ScopedEnv copied("HOME", copy.home().string());
  LiveIndex unwatched(IndexAccess::ReadOnly, {.lag = {.watch = false}});
  const struct {
    const char* what;
    std::function<void()> before;
  } steps[] = {
      {"copied as cp -a copies", [] {}},
      {"every file written again through a rename",
       [&] {
         testing::write_again_by_rename(copy.library_root());
         settle(copy.library_root());
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    const uint64_t read_before = sessions_read(index_state_);
    const uint64_t unwatched_before = unwatched.figures().sessions_read;
    const uint64_t digested = caches_.sources.files_digested();
    EXPECT_EQ(check_round(library, {&unwatched}, disk_alone), 0u)
        << "the index answers for the library as it is";
    EXPECT_EQ(sessions_read(index_state_), read_before) << "no session read into memory";
    EXPECT_EQ(unwatched.figures().sessions_read, unwatched_before);
    EXPECT_GE(caches_.sources.files_digested(), digested + library.sessions().size())
        << "the files read once for their bytes";
    // Later calls: the verdicts are kept for the files' new statuses.
    const uint64_t once = caches_.sources.files_digested();
    EXPECT_EQ(check_round(library, {&unwatched}, disk_alone), 0u);
    EXPECT_EQ(caches_.sources.files_digested(), once) << "nothing read again";
    EXPECT_EQ(sessions_read(index_state_), read_before);
  }

  // The window's next update writes the new statuses down and commits nothing.
  const fs::path meta = copy.library_root() / ".index" / "kestrow" / "meta.json";
  const std::string committed = testing::RandomLibrary::read(meta);
  updated = index_state_.desktop_index().update(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(testing::RandomLibrary::read(meta), committed);
  auto record = read_library_sources();
  ASSERT_TRUE(record && *record);
  auto root = common::open_base_folder(copy.library_root());
  ASSERT_TRUE(root.has_value());
  auto left = changed_sessions(caches_.sources, root->get(), **record);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(left->changed.empty());
  EXPECT_TRUE(left->restamped.empty()) << "the record holds the copy's statuses";
  caches_.indexes.release();
}

// A hard link outside the session folder (as a backup or de-duplicating tool leaves one): a write
// through it raises no event of the folder's watch, and both programs still see it.
TEST_F(LiveIndexDifferential, ALogWrittenThroughASecondNameOutsideIsSeen) {
  marrowby_lib::testing::ScopedEnv home("HOME", a_.home().string());
  marrowby_lib::testing::TempDir outside;
  testing::RandomLibrary library(a_.root(), 7);
  library.populate(6);
  // One log linked before the index was built, one after the watches came up.
  const fs::path before = outside.path() / "before.jsonl";
  const fs::path after = outside.path() / "after.jsonl";
  fs::create_hard_link(library.sessions().at(1) / "events.jsonl", before);
  // Stamps the index is sure of: nothing but the watches and the links can tell of the writes.
  settle(a_.root());
  auto built = index_state_.desktop_index().rebuild(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
  LiveIndex disk_alone(IndexAccess::ReadOnly, {.memory_part = false});
  LiveIndex partly_watched(IndexAccess::ReadOnly, {.lag = {.max_watches = 4}});
  const std::vector<LiveIndex*> lives = {&partly_watched};
  EXPECT_EQ(check_round(library, lives, disk_alone), 0u) << "the watches are up";
  fs::create_hard_link(library.sessions().at(4) / "events.jsonl", after);
  EXPECT_EQ(check_round(library, lives, disk_alone), 0u) << "a second name is no change";

  size_t written = 0;
  for (const fs::path& other : {before, after}) {
    SCOPED_TRACE(other.filename().string());
    ++written;
    std::ofstream(other, std::ios::app | std::ios::binary)
        << nlohmann::json{{"t", "transcript"},
                          {"text", "kittiwake entropy " + other.stem().string()},
                          {"timestamp_ms", 99'000}}
               .dump()
        << "\n";
    const Query kittiwake{"kittiwake"};
    auto window = index_state_.desktop_index().search_library(request(kittiwake));
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_EQ(window->indexed.size(), written) << "the window sees the lines";
    auto assistant = index_state_.assistant_index().search(request(kittiwake));
    ASSERT_TRUE(assistant.has_value()) << assistant.error();
    EXPECT_EQ(assistant->size(), written) << "the assistant sees the lines";
    EXPECT_GT(check_round(library, lives, disk_alone), 0u) << "the index on disk lags behind";
  }
  caches_.indexes.release();
}

}  // namespace
}  // namespace marrowby_lib::index
