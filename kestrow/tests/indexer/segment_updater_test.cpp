/*
 * Tests the segment updater against an index in memory: segments are written, registered,
 * committed and collected, and the results are read back from the stored metas and the directory.
 * The fixture shares one stamper and one delete queue with the updater, so tests can push deletes
 * and check how many stamps were taken. Calls return futures, and waiting on each one fixes the
 * order of steps. A gated weight holds a commit in the middle of its deletes so that a kill can
 * land there.
 */
#include "kestrow/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "delete_test_support.h"
#include "kestrow_common/logging.h"
#include "support/segment_fixture.h"

namespace kestrow::indexer {
namespace {

using kestrow::testing::SegmentContent;
using kestrow::testing::text_doc;
using testing::delete_docs;

// Matches every document, but only once the test lets it go on.
class GateWeight : public testing::DocListWeight {
 public:
  // The list holds only doc 0, which covers the whole of the one-document segment used with it.
  GateWeight() : DocListWeight({0}) {}
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 query::DocBlockCallback callback) const override {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // The wait gives up the mutex, which lets wait_entered() and release() get in. Once released
    // the gate stays open, so later calls pass straight through.
    cv.wait(lock, [&] { return released; });
    return DocListWeight::for_each_no_score(reader, callback);
  }
  void wait_entered() const {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void release() const {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Mutable because the overridden method is const and the test reaches the gate through a const
  // reference.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  mutable bool entered = false;
  mutable bool released = false;
};

class SegmentUpdaterTest : public kestrow::testing::RamIndexTest {
 protected:
  SegmentUpdaterTest() : stamper_(0) {}

  SegmentUpdater make_updater() {
    auto updater = SegmentUpdater::create(*index_, stamper_, queue_.cursor());
    EXPECT_TRUE(updater) << updater.error().to_string();
    return std::move(*updater);
  }
  index::SegmentMeta segment_of(size_t n) const {
    SegmentContent c;
    for (size_t i = 0; i < n; ++i) c.docs.push_back(text_doc(fields_.body, "alpha beta"));
    auto meta = write(c);
    meta.untrack_temp_docstore();
    return meta;
  }
  void add(const SegmentUpdater& updater, const index::SegmentMeta& meta) {
    // The cursor is taken here, so deletes pushed after this call are still ahead of the segment.
    // Waiting makes the registration complete before the next step.
    auto r = updater.schedule_add_segment(SegmentEntry(meta, queue_.cursor(), std::nullopt)).wait();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  index::IndexMeta on_disk() const {
    auto meta = index_->load_metas();
    EXPECT_TRUE(meta) << meta.error().to_string();
    return std::move(*meta);
  }
  // The files of a segment that exist (a meta also names the delete file it has not got).
  std::set<std::filesystem::path> existing_files(const index::SegmentMeta& meta) const {
    std::set<std::filesystem::path> out;
    for (const auto& f : meta.list_files())
      if (*dir_.exists(f)) out.insert(f);
    return out;
  }
  static std::vector<uint32_t> max_docs(const index::IndexMeta& meta) {
    std::vector<uint32_t> out;
    for (const auto& s : meta.segments) out.push_back(s.max_doc());
    return out;
  }

  Stamper stamper_;
  DeleteQueue queue_;
};

TEST_F(SegmentUpdaterTest, CommitsWriteTheCommittedSegmentsLargestFirst) {
  SegmentUpdater updater = make_updater();
  auto empty = updater.schedule_commit(5, std::nullopt).wait();
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, 5u);
  EXPECT_EQ(on_disk().opstamp, 5u);
  EXPECT_TRUE(on_disk().segments.empty());

  add(updater, segment_of(2));
  add(updater, segment_of(3));
  // Not committed yet: meta.json still names nothing.
  EXPECT_TRUE(on_disk().segments.empty());
  ASSERT_TRUE(updater.schedule_commit(9, std::string("first")).wait());
  // Added as 2 then 3 documents, so this order comes from sorting by size and not from
  // registration.
  EXPECT_EQ(max_docs(on_disk()), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(on_disk().payload, std::optional<std::string>("first"));
  // A commit with no new segments keeps the list and moves only the opstamp on.
  ASSERT_TRUE(updater.schedule_commit(12, std::nullopt).wait());
  EXPECT_EQ(max_docs(on_disk()), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(on_disk().opstamp, 12u);
  EXPECT_EQ(updater.load_meta()->opstamp, 12u);
  // Every registered segment and every commit looked for merges once, taking a stamp each time.
  EXPECT_EQ(stamper_.stamp(), 5u);
}

TEST_F(SegmentUpdaterTest, AFullyDeletedSegmentLeavesMetaAndItsFilesGo) {
  SegmentUpdater updater = make_updater();
  auto doomed = segment_of(2);
  // The paths are saved now because doomed is overwritten later, while its files still have to be
  // checked.
  const auto doomed_files = existing_files(doomed);
  ASSERT_EQ(doomed_files.size(), 6u);
  add(updater, doomed);
  add(updater, segment_of(1));
  // Both cursors were taken before this push. In the one-document segment only doc 0 is in range,
  // and doc 1 is dropped by the max_doc check.
  queue_.push(delete_docs(20, {0, 1}));
  // The delete reaches both segments; the one-document segment keeps nothing either.
  ASSERT_TRUE(updater.schedule_commit(21, std::nullopt).wait());
  EXPECT_TRUE(on_disk().segments.empty());
  // This test still held the meta, so its files survived that collection.
  for (const auto& f : doomed_files) EXPECT_TRUE(*dir_.exists(f)) << f;
  // Assigning another meta drops the handle that kept the files alive; the next commit can then
  // collect them.
  doomed = segment_of(0);
  ASSERT_TRUE(updater.schedule_commit(22, std::nullopt).wait());
  for (const auto& f : doomed_files) EXPECT_FALSE(*dir_.exists(f)) << f;
}

TEST_F(SegmentUpdaterTest, AfterKillNothingIsQueuedOrWritten) {
  SegmentUpdater updater = make_updater();
  updater.kill();
  EXPECT_FALSE(updater.is_alive());
  auto add_result =
      updater.schedule_add_segment(SegmentEntry(segment_of(1), queue_.cursor(), std::nullopt))
          .wait();
  ASSERT_FALSE(add_result);
  EXPECT_EQ(add_result.error().to_string(), "System error.'Segment updater killed'");
  auto commit = updater.schedule_commit(3, std::nullopt).wait();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().to_string(), "System error.'Segment updater killed'");
  // The opstamp is still that of the new index, so the commit with 3 never reached meta.json.
  EXPECT_EQ(on_disk().opstamp, 0u);
}

TEST_F(SegmentUpdaterTest, ACommitOvertakenByTheKillFailsAndWritesNothing) {
  SegmentUpdater updater = make_updater();
  add(updater, segment_of(1));
  auto gate = std::make_unique<GateWeight>();
  // Moving the unique_ptr leaves the weight at the same address, so this reference stays valid
  // while the delete queue keeps the operation.
  const GateWeight& gate_ref = *gate;
  // Opstamp 1 lies below the commit's 4, so the commit has to apply this delete and runs into the
  // gate.
  queue_.push(DeleteOperation{1, std::move(gate)});
  auto future = updater.schedule_commit(4, std::nullopt);
  gate_ref.wait_entered();  // the commit task is applying deletes
  // The kill must fall between entering and releasing the gate: earlier, the commit might not have
  // started its deletes; later, it might already have finished.
  updater.kill();
  // Must come before the wait below, or the commit would stay at the gate and the test would hang.
  gate_ref.release();
  auto commit = std::move(future).wait();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().to_string(), "System error.'Segment updater killed'");
  EXPECT_EQ(on_disk().opstamp, 0u);
  EXPECT_TRUE(on_disk().segments.empty());
}

TEST_F(SegmentUpdaterTest, GarbageCollectionKeepsOnlyLivingFiles) {
  SegmentUpdater updater = make_updater();
  auto kept = segment_of(2);
  add(updater, kept);
  ASSERT_TRUE(updater.schedule_commit(1, std::nullopt).wait());
  {
    // A finished file that no segment refers to, so collection has to remove it.
    auto stray = index_->directory().open_write("stray.idx");
    ASSERT_TRUE(stray);
    ASSERT_TRUE(stray->terminate_ref());
  }
  // Registered but never created. It is still reported as deleted and leaves the managed list, yet
  // no deletion is logged for it.
  ASSERT_TRUE(index_->directory().register_file_as_managed("gone.idx"));
  // Has to exist before the collection runs, or its messages would be missed.
  kestrow_common::logging::LogCapture logs;
  auto gc = garbage_collect_files(*index_);
  ASSERT_TRUE(gc) << gc.error().to_string();
  std::set<std::filesystem::path> deleted(gc->deleted_files.begin(), gc->deleted_files.end());
  EXPECT_EQ(deleted, (std::set<std::filesystem::path>{"stray.idx", "gone.idx"}));
  EXPECT_TRUE(gc->failed_to_delete_files.empty());
  EXPECT_EQ(logs.count(spdlog::level::info, "Deleted \"stray.idx\""), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Deleted \"gone.idx\""), 0u);
  EXPECT_FALSE(*dir_.exists("stray.idx"));
  std::set<std::filesystem::path> expected = existing_files(kept);
  // The committed segment's six files plus meta.json are all that may remain managed.
  EXPECT_EQ(expected.size(), 6u);
  expected.insert("meta.json");
  EXPECT_EQ(index_->directory().list_managed_files(), expected);
}

}  // namespace
}  // namespace kestrow::indexer
