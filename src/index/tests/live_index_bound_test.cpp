// The live index's bound on what it keeps in memory between searches, met by more sessions
// behind the index than it holds (an index that cannot be written falls ever further behind): the
// sessions changed most recently are kept up to the bound, and only the others are read again by
// each search, instead of all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "index/engine/live_index.h"
#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "index/unsure_stamps.h"
#include "library_folder.h"
#include "random_library.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index {
namespace {

TEST(LiveIndexBound, BeyondTheBoundTheSessionsChangedLastAreKeptAndOnlyTheRestReadAgain) {
  testing::LibraryFolder home;
  testing::RandomLibrary library(home.root(), 3);
  library.populate(12);
  LibraryIndexState index_state;
  auto built = index_state.desktop_index().rebuild(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
  for (const auto& session : library.sessions()) {
    std::ofstream log(session / "events.jsonl", std::ios::app);
    for (int k = 0; k < 50; ++k) {
      log << nlohmann::json{{"t", "transcript"},
                            {"text", "heat engine " + std::to_string(k)},
                            {"timestamp_ms", 90000 + k}}
                 .dump()
          << "\n";
    }
  }
  // A session stamped within a clock step of its last write is read again by every search until
  // it is stamped later: the counts below are of sessions whose stamps are sure.
  marrowby_lib::testing::let_files_settle(home.root(), std::chrono::nanoseconds(kUnsureWithinNs));

  // What every session behind the index takes in memory, with no bound in the way.
  LiveIndex unbounded(IndexAccess::ReadOnly);
  auto all = unbounded.view(std::nullopt, /*disk_required=*/true);
  ASSERT_TRUE(all.has_value()) << all.error();
  const LiveIndex::Figures whole = unbounded.figures();
  ASSERT_GE(whole.sessions, 10u);
  ASSERT_EQ(whole.sessions, all->sessions_behind);

  struct Case {
    uint64_t bound;
    bool all_kept;
  };
  for (const Case c :
       {Case{whole.memory / 2, false}, Case{whole.memory / 5, false}, Case{whole.memory, true}}) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + " of " + std::to_string(whole.memory));
    LiveIndex::Options options;
    options.kept_bytes = c.bound;
    LiveIndex bounded(IndexAccess::ReadOnly, options);
    ASSERT_TRUE(bounded.view(std::nullopt, true).has_value());
    const LiveIndex::Figures first = bounded.figures();
    EXPECT_EQ(first.sessions_read, whole.sessions);
    EXPECT_LE(first.memory, c.bound);
    EXPECT_GT(first.sessions, 0u) << "nothing kept beyond the bound";
    if (c.all_kept) {
      EXPECT_EQ(first.sessions, whole.sessions);
    } else {
      EXPECT_LT(first.sessions, whole.sessions);
    }
    // The next search reads again only what was not kept, and keeps what it kept (a segment made
    // again may cost the process a little less this time and fit in beside them).
    ASSERT_TRUE(bounded.view(std::nullopt, true).has_value());
    const LiveIndex::Figures second = bounded.figures();
    EXPECT_EQ(second.sessions_read - first.sessions_read, whole.sessions - first.sessions);
    EXPECT_GE(second.sessions, first.sessions);
    EXPECT_LE(second.memory, c.bound);
  }
}

}  // namespace
}  // namespace marrowby_lib::index
