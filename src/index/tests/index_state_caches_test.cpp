// Two index states in one process keep nothing in common: what one opened, read, digested or made
// of the index and the library is its own, counted by it alone and found again by it alone, even
// over the same library; and a state let go lets go of the disk index it held open, while another
// over another library goes on answering.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "index/engine/index_state.h"
#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "index/tests/library_folder.h"
#include "index/tests/random_library.h"
#include "index/unsure_stamps.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCourses = 3;

// kCourses courses of one session each, whose log says "entropy" once and holds one marker
// "kittiwake", indexed by `state` and left alone until every stamp is sure.
void index_library(const testing::LibraryFolder& library, LibraryIndexState& state) {
  for (size_t c = 0; c < kCourses; ++c) {
    const fs::path s = library.add_session("Course " + std::to_string(c), "s1", {});
    library.file(s / "events.jsonl",
                 R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":1})"
                 "\n" +
                     testing::marker_line("kittiwake " + std::to_string(c)));
  }
  marrowby_lib::testing::let_files_settle(library.root(),
                                          std::chrono::nanoseconds(kUnsureWithinNs));
  auto built = state.desktop_index().rebuild(nullptr, *common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
}

// The assistant's search for "entropy": one hit in each course.
void search_transcripts(LibraryIndexState& state) {
  auto hits = state.assistant_index().search({.query = "entropy"});
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_EQ(hits->size(), kCourses);
}

// The window's search for the markers' word: one marker in each course.
void search_markers(LibraryIndexState& state) {
  auto found = state.desktop_index().search_library(
      {.query = "kittiwake", .course = std::nullopt, .top_k = 200, .include = std::nullopt});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->markers.size(), kCourses);
}

EngineCaches& caches(LibraryIndexState& state) { return state.parts().caches; }

// Two states over one library whose files were all written again through a rename after the
// rebuild (a sync tool's copy): new statuses, the same bytes, so that a search reads each file
// once for its digest. Whatever one state did, the other counts none of it and does it again for
// itself; the one that did it finds it again.
TEST(IndexStateCaches, TwoStatesOverOneLibraryEachKeepTheirOwn) {
  testing::LibraryFolder library;
  LibraryIndexState first;
  LibraryIndexState second;
  index_library(library, first);
  testing::write_again_by_rename(library.root());
  marrowby_lib::testing::let_files_settle(library.root(),
                                          std::chrono::nanoseconds(kUnsureWithinNs));

  const struct {
    const char* what;
    std::function<void(LibraryIndexState&)> use;
    std::function<uint64_t(LibraryIndexState&)> counted;
    uint64_t by_one_use;  // at least
  } counts[] = {
      {"the files read for their digests", search_transcripts,
       [](LibraryIndexState& s) { return caches(s).sources.files_digested(); },
       2 * kCourses},  // each session's record and log
      {"the marker segments made", search_markers,
       [](LibraryIndexState& s) { return uint64_t(caches(s).markers.made()); }, kCourses},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.what);
    const uint64_t first_before = c.counted(first);
    const uint64_t second_before = c.counted(second);
    c.use(first);
    const uint64_t first_after = c.counted(first);
    EXPECT_GE(first_after - first_before, c.by_one_use);
    EXPECT_EQ(c.counted(second), second_before) << "not counted by the other state";
    c.use(second);
    EXPECT_GE(c.counted(second) - second_before, c.by_one_use)
        << "done again by the other state, not found in the first's";
    c.use(first);
    EXPECT_EQ(c.counted(first), first_after) << "found again by the state that did it";
  }

  // What a state holds of the index's files: the same object at its next call, never the other
  // state's.
  const struct {
    const char* what;
    std::function<const void*(LibraryIndexState&)> held;
  } held[] = {
      {"the disk index",
       [](LibraryIndexState& s) -> const void* {
         auto index = caches(s).indexes.searchable_index(IndexAccess::ReadOnly);
         EXPECT_TRUE(index.has_value()) << index.error();
         return index ? index->get() : nullptr;
       }},
      {"the record of what the index was built from",
       [](LibraryIndexState& s) -> const void* {
         auto record = caches(s).record.read();
         EXPECT_TRUE(record && record->usable());
         return record ? record->sources.get() : nullptr;
       }},
      {"the manifest",
       [](LibraryIndexState& s) -> const void* {
         auto record = caches(s).record.read();
         EXPECT_TRUE(record && record->manifest);
         return record ? record->manifest.get() : nullptr;
       }},
  };
  for (const auto& h : held) {
    SCOPED_TRACE(h.what);
    const void* of_first = h.held(first);
    ASSERT_NE(of_first, nullptr);
    EXPECT_EQ(h.held(first), of_first) << "kept by the first state";
    const void* of_second = h.held(second);
    ASSERT_NE(of_second, nullptr);
    EXPECT_NE(of_second, of_first) << "the second state's own";
    EXPECT_EQ(h.held(second), of_second) << "kept by the second state";
  }
}

// How many mappings this process holds of files below `folder`.
size_t mapped_below(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(prefix) != std::string::npos) ++n;
  }
  return n;
}

// Two states, each over a library of its own home: the one let go no longer holds its index's
// files open; the other's searches still answer for its library, from its index.
TEST(IndexStateCaches, AStateLetGoLetsGoOfTheIndexItHeldOpen) {
  testing::LibraryFolder home_a;
  testing::LibraryFolder home_b;
  const fs::path engine_a = home_a.root() / ".index" / "kestrow";
  const fs::path engine_b = home_b.root() / ".index" / "kestrow";
  std::optional<LibraryIndexState> a;
  a.emplace();
  LibraryIndexState b;
  {
    marrowby_lib::testing::ScopedEnv home("HOME", home_b.home().string());
    index_library(home_b, b);
  }
  {
    marrowby_lib::testing::ScopedEnv home("HOME", home_a.home().string());
    index_library(home_a, *a);
    search_transcripts(*a);
    search_markers(*a);
  }
  {
    marrowby_lib::testing::ScopedEnv home("HOME", home_b.home().string());
    search_transcripts(b);
  }
  ASSERT_GT(mapped_below(engine_a), 0u) << "the first state's searches hold its index open";
  ASSERT_GT(mapped_below(engine_b), 0u);

  a.reset();
  EXPECT_EQ(mapped_below(engine_a), 0u) << "nothing of the index of a state let go stays open";
  marrowby_lib::testing::ScopedEnv home("HOME", home_b.home().string());
  search_transcripts(b);
  search_markers(b);
  EXPECT_GT(mapped_below(engine_b), 0u) << "the other state's index still open";
}

}  // namespace
}  // namespace marrowby_lib::index
