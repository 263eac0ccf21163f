// Readers and a commit made by another process.
//
// The committing process is this test program run again: when KESTROW_TEST_COMMIT_INTO names an
// index folder, the program adds one segment of three documents to that index's meta.json before
// main and exits (0 on success).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "support/child_process.h"
#include "support/segment_fixture.h"

namespace kestrow::handle::reader {
namespace {

constexpr const char* kCommitVariable = "KESTROW_TEST_COMMIT_INTO";

// The documents are identical because the tests here look only at how many there are.
std::vector<documents::schema::KestrowDocument> docs(const kestrow::testing::TestSchema& fields,
                                                     int n) {
  std::vector<documents::schema::KestrowDocument> out;
  for (int i = 0; i < n; ++i) out.push_back(kestrow::testing::text_doc(fields.body, "lecture"));
  return out;
}

// Each failing step has its own exit code, 3 to 7, so the status seen by the parent tells which
// step failed. _Exit ends the process without running static destructors or exit handlers, as this
// runs while statics are still being initialized.
[[noreturn]] void commit_one_segment(const char* folder) {
  auto dir = files::directory::MmapDirectory::open(folder);
  if (!dir) std::_Exit(3);
  auto index =
      index::Index::open(std::make_unique<files::directory::MmapDirectory>(std::move(*dir)));
  if (!index) std::_Exit(4);
  // A commit replaces the segment list, so the current one is loaded first and extended; otherwise
  // the parent's two documents would drop out.
  auto meta = index->load_metas();
  if (!meta) std::_Exit(5);
  auto added =
      kestrow::testing::write_segment(*index, {.docs = docs(kestrow::testing::test_schema(), 3)});
  if (!added) std::_Exit(6);
  meta->segments.push_back(*added);
  if (!kestrow::testing::commit(*index, meta->segments, meta->opstamp + 1)) std::_Exit(7);
  std::_Exit(0);
}

// Runs before main in the committing process only.
const bool kIsCommitter = [] {
  // The call does not return, so the committing process never reaches main or runs a test. Without
  // the variable the tests start as usual.
  if (const char* folder = std::getenv(kCommitVariable)) commit_one_segment(folder);
  return false;
}();

// Signals every searcher it warms; `wait_for` waits for one over the given number of segments.
class SegmentCountWarmer final : public Warmer {
 public:
  Result<void> warm(const Searcher& searcher) override {
    std::lock_guard lock(mutex_);
    counts_.push_back(searcher.segment_readers().size());
    cv_.notify_all();
    return {};
  }
  void garbage_collect(std::span<const SearcherGeneration* const>) override {}
  bool wait_for(size_t segments) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      // Searches every count recorded so far, so a reload that finished before the wait began is
      // found as well.
      return std::find(counts_.begin(), counts_.end(), segments) != counts_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<size_t> counts_;
};

TEST(ReaderProcessTest, ManualReadersKeepTheirSnapshotAndWatchingReadersReload) {
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  ASSERT_TRUE(dir);
  // A short interval lets the watching reader notice the other process's commit quickly.
  dir->set_watch_interval(std::chrono::milliseconds(10));
  const kestrow::testing::TestSchema fields = kestrow::testing::test_schema();
  auto index = kestrow::testing::create_index(*dir, fields.schema);
  ASSERT_TRUE(index) << index.error().to_string();
  auto first = kestrow::testing::write_segment(*index, {.docs = docs(fields, 2)});
  ASSERT_TRUE(first);
  ASSERT_TRUE(kestrow::testing::commit(*index, {*first}));

  // Both readers are built before the child starts, so each begins with one segment of two
  // documents.
  auto manual = index->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
  ASSERT_TRUE(manual);
  auto warmer = std::make_shared<SegmentCountWarmer>();
  auto watching = index->reader_builder()
                      .refresh_policy(SearcherRefresh::OnMetaChange)
                      .warmers({warmer})
                      .try_into();
  ASSERT_TRUE(watching) << watching.error().to_string();

  const pid_t committer =
      kestrow::testing::spawn_self_with(kCommitVariable, dir->root().native(), nullptr);
  ASSERT_NE(committer, 0);
  // Waiting for exit code 0 puts the finished commit before all checks below.
  ASSERT_EQ(kestrow::testing::wait_for_exit(committer), 0);

  EXPECT_EQ(manual->searcher().segment_readers().size(), 1u);
  EXPECT_EQ(*manual->searcher().total_num_docs(), 2u);
  // A fresh reader finds 2 + 3 documents, so the manual reader's 2 are a kept snapshot and not a
  // commit that failed to arrive.
  auto fresh = index->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(*fresh->searcher().total_num_docs(), 5u);

  ASSERT_TRUE(warmer->wait_for(2)) << "the watching reader did not reload";
  // The new searcher replaces the current one right after its warm-up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The warmer sees the new searcher before `searcher()` hands it out, so the swap has to be
  // polled. If the deadline passes, the check below fails on the old count.
  while (watching->searcher().segment_readers().size() != 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(*watching->searcher().total_num_docs(), 5u);
}

}  // namespace
}  // namespace kestrow::handle::reader
