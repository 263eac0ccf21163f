// The index that searches keep open between them: kept while the engine folder holds the commit it
// was opened at, and given up for the folder's new state by the next search after a commit of this
// process or of another one, after the folder was removed and made again, and after it was emptied;
// shared by searches on several threads while a rebuild commits.
#include "index/engine/kept_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/index_folder.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

constexpr IndexAccess kAccesses[] = {IndexAccess::MayCreate, IndexAccess::ReadOnly};

const char* name_of(IndexAccess access) {
  return access == IndexAccess::ReadOnly ? "read-only" : "may create";
}

// "texts: <text>|<text>|..." of the hits, or "error: <text>".
std::string answer(KeptIndexes& kept, std::string_view query, IndexAccess access) {
  auto hits = search_hybrid(kept, engine_query_runner(), query, std::nullopt, std::nullopt,
                            std::nullopt, access);
  if (!hits) return "error: " + hits.error();
  std::string out = "texts:";
  for (const ChunkHit& hit : *hits) out += " " + hit.text + "|";
  return out;
}

std::string rebuild() {
  auto status = build_search_index(engine_writer_factory(), [](const BuildProgress&) {});
  if (!status) return "error: " + status.error();
  return "built " + std::to_string(status->total_chunks);
}

class KeptIndex : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    physics_ = session("Physics");
    event(physics_, R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":4000})");
    ASSERT_EQ(rebuild(), "built 1");
  }
  void TearDown() override { caches_.indexes.release(); }

  fs::path engine() const { return root() / ".index" / "kestrow"; }
  // The library of SetUp, and its index, made again from nothing.
  void make_afresh() {
    fs::remove_all(root());
    physics_ = session("Physics");
    event(physics_, R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":4000})");
    ASSERT_EQ(rebuild(), "built 1");
  }
  // The index the next search of `access` reads.
  std::shared_ptr<const SearchableIndex> current(IndexAccess access) {
    auto index = caches_.indexes.searchable_index(access);
    EXPECT_TRUE(index.has_value()) << index.error();
    return index ? *index : nullptr;
  }

  fs::path physics_;
};

TEST_F(KeptIndex, SearchesShareOneIndexUntilTheFolderChanges) {
  for (IndexAccess access : kAccesses) {
    SCOPED_TRACE(name_of(access));
    const auto first = current(access);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(answer(caches_.indexes, "entropy", access), "texts: entropy never decreases|");
    EXPECT_EQ(current(access), first) << "nothing changed: the same index answers";
  }
  EXPECT_NE(current(IndexAccess::MayCreate), current(IndexAccess::ReadOnly))
      << "the read-only search keeps an index of its own";

  // Still the same commit, but one of its files is another one now: read afresh.
  const auto before = current(IndexAccess::MayCreate);
  for (const auto& e : fs::directory_iterator(engine())) {
    if (e.path().extension() != ".store") continue;
    const fs::path copy = e.path().string() + ".copy";
    fs::copy_file(e.path(), copy);
    fs::rename(copy, e.path());
  }
  EXPECT_NE(current(IndexAccess::MayCreate), before);
  EXPECT_EQ(answer(caches_.indexes, "entropy", IndexAccess::MayCreate),
            "texts: entropy never decreases|");
}

// Once the engine folder has been still for a while, its own status stands for a look at every
// file of it: what would change a search's answer must still move that status on, whether the
// folder's modification time is set back afterwards or not, and a change that leaves every file
// of the searcher as it was (a lock made and removed) keeps the index.
TEST_F(KeptIndex, AChangeAfterTheFolderSettledIsSeen) {
  // The segments' files put in place of themselves, as copies.
  const auto copy_store_files = [&] {
    for (const auto& e : fs::directory_iterator(engine())) {
      if (e.path().extension() != ".store") continue;
      const fs::path copy = e.path().string() + ".copy";
      fs::copy_file(e.path(), copy);
      fs::rename(copy, e.path());
    }
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool same_index;
    std::string enthalpy;  // the read-only answer afterwards
  } cases[] = {
      {"a segment's file replaced by a copy", copy_store_files, false, "texts:"},
      {"a segment's file replaced, the folder's time set back",
       [&] {
         const auto was = fs::last_write_time(engine());
         copy_store_files();
         fs::last_write_time(engine(), was);
       },
       false, "texts:"},
      {"a commit of another process",
       [&] {
         auto done = marrowby_lib::testing::run_in_child([&] {
           event(physics_, R"({"t":"transcript","text":"enthalpy of mixing","timestamp_ms":6000})");
           return rebuild();
         });
         ASSERT_TRUE(done.has_value());
         ASSERT_EQ(*done, "built 2");
       },
       false, "texts: enthalpy of mixing|"},
      {"a file made in the folder and removed",
       [&] {
         marrowby_lib::testing::write_file(engine() / "stray.tmp", "");
         fs::remove(engine() / "stray.tmp");
       },
       true, "texts:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(make_afresh());
    let_files_settle();
    // The first search after the folder settled looks at every file; the next ones need not.
    const auto before = current(IndexAccess::ReadOnly);
    ASSERT_EQ(current(IndexAccess::ReadOnly), before);
    ASSERT_EQ(answer(caches_.indexes, "entropy", IndexAccess::ReadOnly),
              "texts: entropy never decreases|");

    c.change();
    const auto after = current(IndexAccess::ReadOnly);
    EXPECT_EQ(after == before, c.same_index);
    EXPECT_EQ(answer(caches_.indexes, "entropy", IndexAccess::ReadOnly),
              "texts: entropy never decreases|");
    EXPECT_EQ(answer(caches_.indexes, "enthalpy", IndexAccess::ReadOnly), c.enthalpy);
  }
}

TEST_F(KeptIndex, ACommitOfThisProcessIsSeenByTheNextSearch) {
  for (IndexAccess access : kAccesses) ASSERT_NE(current(access), nullptr);
  event(physics_, R"({"t":"transcript","text":"enthalpy of the system","timestamp_ms":5000})");
  ASSERT_EQ(rebuild(), "built 2");
  for (IndexAccess access : kAccesses) {
    SCOPED_TRACE(name_of(access));
    EXPECT_EQ(answer(caches_.indexes, "enthalpy", access), "texts: enthalpy of the system|");
  }
}

// Another process commits (here a child, whose commit this process is not told of); the parent's
// kept indexes must give way to the new commit, whatever became of the folder.
TEST_F(KeptIndex, WhatAnotherProcessDidIsSeenByTheNextSearch) {
  struct Case {
    const char* what;
    std::function<std::string()> in_child;
    std::string entropy;  // the parent's answers afterwards, empty for a read-only error
    std::string enthalpy;
  } cases[] = {
      {"a rebuild with a new line",
       [&] {
         event(physics_, R"({"t":"transcript","text":"enthalpy of mixing","timestamp_ms":6000})");
         return rebuild();
       },
       "texts: entropy never decreases|", "texts: enthalpy of mixing|"},
      {"the index deleted and built again without the first session",
       [&] {
         fs::remove_all(physics_);
         const auto chemistry = session("Chemistry");
         event(chemistry, R"({"t":"transcript","text":"entropy of a gas","timestamp_ms":1000})");
         auto deleted = delete_search_index(caches_.indexes);
         return (deleted ? std::string() : "error: " + deleted.error()) + rebuild();
       },
       "texts: entropy of a gas|", "texts:"},
      {"the engine folder emptied",
       [&] {
         fs::remove_all(engine());
         fs::create_directory(engine());
         return std::string("emptied");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(make_afresh());
    for (IndexAccess access : kAccesses) {
      ASSERT_EQ(answer(caches_.indexes, "entropy", access), "texts: entropy never decreases|");
      ASSERT_EQ(answer(caches_.indexes, "enthalpy", access), "texts:");
    }

    auto done = marrowby_lib::testing::run_in_child(c.in_child);
    ASSERT_TRUE(done.has_value());
    ASSERT_FALSE(done->starts_with("error")) << *done;

    // The read-only search first: the other one makes an index in an emptied folder.
    for (IndexAccess access : {IndexAccess::ReadOnly, IndexAccess::MayCreate}) {
      SCOPED_TRACE(name_of(access));
      if (c.entropy.empty() && access == IndexAccess::ReadOnly) {
        const std::string refused = answer(caches_.indexes, "entropy", access);
        EXPECT_TRUE(refused.starts_with("error: open index: ")) << refused;
        continue;
      }
      EXPECT_EQ(answer(caches_.indexes, "entropy", access),
                c.entropy.empty() ? "texts:" : c.entropy);
      EXPECT_EQ(answer(caches_.indexes, "enthalpy", access),
                c.enthalpy.empty() ? "texts:" : c.enthalpy);
    }
  }
}

TEST_F(KeptIndex, ARemovedIndexIsNotSearched) {
  for (IndexAccess access : kAccesses) ASSERT_NE(current(access), nullptr);
  auto deleted = delete_search_index(caches_.indexes);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  for (IndexAccess access : kAccesses) {
    SCOPED_TRACE(name_of(access));
    EXPECT_EQ(answer(caches_.indexes, "entropy", access),
              std::string("error: ") + kIndexNotBuiltText);
  }
}

// Searches on several threads share the kept index while a rebuild commits beside them: each
// answers from one commit or the other, a search that starts after the commit answers from the new
// one, and once a thread has seen the new commit it never sees the old one again.
TEST_F(KeptIndex, SearchesOnSeveralThreadsWhileARebuildCommits) {
  event(physics_, R"({"t":"transcript","text":"enthalpy of the system","timestamp_ms":5000})");
  constexpr int kThreads = 4;
  constexpr int kRoundsAfterTheNewCommit = 5;
  std::atomic<int> searching = 0;
  std::atomic<bool> committed = false;
  std::atomic<bool> give_up = false;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const IndexAccess access = kAccesses[t % 2];
      int rounds_after = 0;
      bool counted = false;
      while (!give_up && rounds_after < kRoundsAfterTheNewCommit && wrong[t].empty()) {
        const bool after_commit = committed.load();
        const std::string old_line = answer(caches_.indexes, "entropy", access);
        const std::string new_line = answer(caches_.indexes, "enthalpy", access);
        if (old_line != "texts: entropy never decreases|") wrong[t].push_back(old_line);
        if (new_line == "texts: enthalpy of the system|") {
          ++rounds_after;
        } else if (new_line != "texts:" || rounds_after > 0 || after_commit) {
          wrong[t].push_back("enthalpy: " + new_line);
        }
        if (!counted) {
          counted = true;
          ++searching;
        }
      }
    });
  }
  // The rebuild starts once every thread has searched the first commit.
  const bool all_searching =
      marrowby_lib::testing::eventually([&] { return searching == kThreads; });
  const std::string built = all_searching ? rebuild() : "not started";
  committed = true;
  if (built != "built 2") give_up = true;
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(all_searching);
  EXPECT_EQ(built, "built 2");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << t;
}

}  // namespace
}  // namespace marrowby_lib::index
