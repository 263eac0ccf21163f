/*
 * Drives a SegmentUpdater over an index in memory and checks what its adds, commits, merges, file
 * collection and kill leave in the registers, in meta.json and in the directory. The fixture owns
 * the stamper and the delete queue that the updater and its segments draw from, so a test can push
 * a delete and then schedule the work that applies it. Scheduled calls give futures, and a test
 * waits on one at once or holds it while the work is in flight. Races are made repeatable by
 * delete weights that block inside the query: the test waits until the worker has entered, acts,
 * then releases it.
 */
#include "kestrow/indexing/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "delete_test_support.h"
#include "index_writer_support.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/logging.h"
#include "support/segment_fixture.h"

namespace kestrow::indexing::indexer {
namespace {

using documents::schema::IndexRecordOption;
using documents::schema::Term;
using kestrow::testing::SegmentContent;
using kestrow::testing::text_doc;
using testing::delete_docs;
using testing::stored_u64s;
using testing::wait_for_threads;

// Matches every document, but only once the test lets it go on.
class GateWeight : public testing::DocListWeight {
 public:
  // Document 0 is the whole of the one-document segment this weight is used on.
  GateWeight() : DocListWeight({0}) {}
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 segment::query::DocBlockCallback callback) const override {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test thread can take it in wait_entered() and release()
    // while this thread is blocked.
    cv.wait(lock, [&] { return released; });
    return DocListWeight::for_each_no_score(reader, callback);
  }
  void wait_entered() const {
    std::unique_lock lock(mutex);
    // The flag is tested before sleeping, so a worker that entered earlier, and whose notification
    // is long past, does not leave the test hanging.
    cv.wait(lock, [&] { return entered; });
  }
  void release() const {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Mutable because the query runs through a const method, and the test keeps a const reference
  // once the queue owns the weight.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  mutable bool entered = false;
  mutable bool released = false;
};

// Blocks the first caller until released; later callers pass at once. Wraps a real weight.
class FirstCallerGate : public search::query::Weight {
 public:
  // Held by shared_ptr on both sides: the weight moves into the delete queue, while the test still
  // needs the gate to wait on and to open.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    void wait_entered() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return entered; });
    }
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
  };
  FirstCallerGate(search::query::BoxedWeight inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Result<search::query::BoxedScorer> scorer(const segment::index::SegmentReader& r,
                                            float boost) const override {
    return inner_->scorer(r, boost);
  }
  Result<formats::query::Explanation> explain(const segment::index::SegmentReader& r,
                                              formats::query::DocId d) const override {
    return inner_->explain(r, d);
  }
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 segment::query::DocBlockCallback callback) const override {
    {
      // This lock ends with the inner block, before the wrapped weight runs, so callers do not run
      // the real query one after another.
      std::unique_lock lock(gate_->mutex);
      // The flag serves twice: it tells the test that a worker has arrived, and it marks the first
      // caller. A second caller finds it set and goes on even while the gate is closed, which lets
      // a commit apply the same delete that a merge is blocked on.
      if (!gate_->entered) {
        gate_->entered = true;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return gate_->released; });
      }
    }
    return inner_->for_each_no_score(reader, callback);
  }

 private:
  search::query::BoxedWeight inner_;
  std::shared_ptr<Gate> gate_;
};

// Breaks an invariant the first time it runs; afterwards deletes the listed documents.
class AssertsOnceWeight : public testing::DocListWeight {
 public:
  explicit AssertsOnceWeight(std::vector<formats::query::DocId> docs)
      : DocListWeight(std::move(docs)) {}
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 segment::query::DocBlockCallback callback) const override {
    // exchange() returns the old value: false on the first call, so the assertion breaks, and true
    // from then on. The flag is set even in the failing call, which is what makes a retry succeed.
    KESTROW_ASSERT(ran_.exchange(true), "the delete query broke");
    return DocListWeight::for_each_no_score(reader, callback);
  }

 private:
  mutable std::atomic<bool> ran_{false};
};

class SegmentUpdaterTest : public kestrow::testing::RamIndexTest {
 protected:
  // Stamps start at 0, so the next stamp taken equals the number already handed out.
  SegmentUpdaterTest() : stamper_(0) {}

  // Reports a failed creation with EXPECT, as gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  SegmentUpdater make_updater() {
    auto updater = SegmentUpdater::create(*index_, stamper_, queue_.cursor());
    EXPECT_TRUE(updater) << updater.error().to_string();
    return std::move(*updater);
  }
  // Writes n identical documents without a page value, for tests that look at sizes and files. The
  // segment is not known to an updater until add() registers it.
  segment::index::SegmentMeta segment_of(size_t n) const {
    SegmentContent c;
    for (size_t i = 0; i < n; ++i) c.docs.push_back(text_doc(fields_.body, "alpha beta"));
    auto meta = write(c);
    meta.untrack_temp_docstore();
    return meta;
  }
  // One document per word, pages first_page, first_page + 1, ...
  segment::index::SegmentMeta segment_of(const std::vector<std::string>& words,
                                         uint64_t first_page) const {
    kestrow::testing::SegmentContent c;
    for (size_t i = 0; i < words.size(); ++i) {
      documents::schema::KestrowDocument d = kestrow::testing::text_doc(fields_.body, words[i]);
      // The page identifies a document after merges have renumbered it, so a test can name the
      // survivors: {"gone", "late", "keep"} from page 1 gives pages 1, 2 and 3.
      d.add_u64(fields_.page, first_page + i);
      c.docs.push_back(std::move(d));
    }
    auto meta = write(c);
    meta.untrack_temp_docstore();
    return meta;
  }
  void add(const SegmentUpdater& updater, const segment::index::SegmentMeta& meta) {
    // The entry takes its queue cursor here, so a test adds a segment first and then pushes the
    // deletes meant for it. Waiting means the segment is registered when this returns.
    auto r = updater.schedule_add_segment(SegmentEntry(meta, queue_.cursor(), std::nullopt)).wait();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Deletes the documents holding the word; the first caller waits at the gate when one is given.
  void push_delete(Opstamp opstamp, std::string_view word,
                   std::shared_ptr<FirstCallerGate::Gate> gate = nullptr) const {
    const search::query::TermQuery query(Term::from_field_text(fields_.body, word),
                                         IndexRecordOption::Basic);
    auto weight = query.weight(search::query::ScoringMode::disabled_from_schema(index_->schema()));
    ASSERT_TRUE(weight) << weight.error().to_string();
    search::query::BoxedWeight target = std::move(*weight);
    // The gate wraps the real term weight, so once it is open the delete matches just the
    // documents holding the word.
    if (gate) target = std::make_unique<FirstCallerGate>(std::move(target), std::move(gate));
    queue_.push(DeleteOperation{opstamp, std::move(target)});
  }
  segment::index::IndexMeta on_disk() const {
    auto meta = index_->load_metas();
    EXPECT_TRUE(meta) << meta.error().to_string();
    return std::move(*meta);
  }
  // The files of a segment that exist (a meta also names the delete file it has not got).
  std::set<std::filesystem::path> existing_files(const segment::index::SegmentMeta& meta) const {
    std::set<std::filesystem::path> out;
    for (const auto& f : meta.list_files())
      if (*dir_.exists(f)) out.insert(f);
    return out;
  }
  static std::vector<uint32_t> max_docs(const segment::index::IndexMeta& meta) {
    std::vector<uint32_t> out;
    for (const auto& s : meta.segments) out.push_back(s.max_doc());
    return out;
  }

  // The updater draws from the same counter, so stamps it takes for its own work show up in the
  // values a test gets next.
  Stamper stamper_;
  DeleteQueue queue_;
};

TEST_F(SegmentUpdaterTest, CommitsWriteTheCommittedSegmentsLargestFirst) {
  SegmentUpdater updater = make_updater();
  // A commit with no segments still writes meta.json and gives back the opstamp it was called
  // with.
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
  // The segments were added as 2 and then 3 documents, so this order comes from the size and not
  // from the order of arrival.
  EXPECT_EQ(max_docs(on_disk()), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(on_disk().payload, std::optional<std::string>("first"));
  // Nothing was added since the last commit: the same segments are written again under the new
  // opstamp.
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
  // The paths are collected while the segment is whole, because they are checked after the meta
  // has been given up.
  const auto doomed_files = existing_files(doomed);
  ASSERT_EQ(doomed_files.size(), 6u);
  add(updater, doomed);
  add(updater, segment_of(1));
  // The list names document numbers, applied to each segment by itself: 0 and 1 empty the
  // two-document segment, and 0 alone empties the other.
  queue_.push(delete_docs(20, {0, 1}));
  // The delete reaches both segments; the one-document segment keeps nothing either.
  ASSERT_TRUE(updater.schedule_commit(21, std::nullopt).wait());
  EXPECT_TRUE(on_disk().segments.empty());
  // This test still held the meta, so its files survived that collection.
  for (const auto& f : doomed_files) EXPECT_TRUE(*dir_.exists(f)) << f;
  // Assigning another meta drops this test's hold on the old one. An empty segment is enough for
  // that, and the next commit then collects the files.
  doomed = segment_of(0);
  ASSERT_TRUE(updater.schedule_commit(22, std::nullopt).wait());
  for (const auto& f : doomed_files) EXPECT_FALSE(*dir_.exists(f)) << f;
}

TEST_F(SegmentUpdaterTest, AfterKillNothingIsQueuedOrWritten) {
  SegmentUpdater updater = make_updater();
  updater.kill();
  EXPECT_FALSE(updater.is_alive());
  // The future of a refused task resolves with an error, so waiting on it does not hang.
  auto add_result =
      updater.schedule_add_segment(SegmentEntry(segment_of(1), queue_.cursor(), std::nullopt))
          .wait();
  ASSERT_FALSE(add_result);
  EXPECT_EQ(add_result.error().to_string(), "System error.'Segment updater killed'");
  auto commit = updater.schedule_commit(3, std::nullopt).wait();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().to_string(), "System error.'Segment updater killed'");
  // Opstamp 0 is what the index had before the refused commit with opstamp 3.
  EXPECT_EQ(on_disk().opstamp, 0u);
}

TEST_F(SegmentUpdaterTest, ACommitOvertakenByTheKillFailsAndWritesNothing) {
  SegmentUpdater updater = make_updater();
  add(updater, segment_of(1));
  auto gate = std::make_unique<GateWeight>();
  // Taken before the move: the queue receives the pointer, and the weight itself stays where it
  // is, so the reference remains good.
  const GateWeight& gate_ref = *gate;
  queue_.push(DeleteOperation{1, std::move(gate)});
  // Not waited on here, since the commit cannot finish until this same thread opens the gate.
  auto future = updater.schedule_commit(4, std::nullopt);
  gate_ref.wait_entered();  // the commit task is applying deletes
  // The kill must fall between the two gate calls. Any earlier and the commit might be refused
  // before it starts, any later and it might already have written meta.json.
  updater.kill();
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
    // A file that exists but belongs to no segment. The writer is terminated and closed within the
    // block, before the collection runs.
    auto stray = index_->directory().open_write("stray.idx");
    ASSERT_TRUE(stray);
    ASSERT_TRUE(stray->terminate_ref());
  }
  // This name is managed but has no file behind it. Collection counts it as deleted, so that it
  // leaves the managed list, yet logs no deletion for it.
  ASSERT_TRUE(index_->directory().register_file_as_managed("gone.idx"));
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
  EXPECT_EQ(expected.size(), 6u);
  expected.insert("meta.json");
  // What stays managed is the six files of the committed segment and meta.json, seven names in
  // all.
  EXPECT_EQ(index_->directory().list_managed_files(), expected);
}

TEST_F(SegmentUpdaterTest, DeletesCommittedWhileAMergeRunsReachTheMergedSegment) {
  SegmentUpdater updater = make_updater();
  add(updater, segment_of({"gone", "late", "keep"}, 1));
  add(updater, segment_of({"keep", "gone", "late"}, 4));
  const auto [committed, uncommitted] = updater.segment_manager().segment_ids();
  ASSERT_TRUE(committed.empty());
  ASSERT_EQ(uncommitted.size(), 2u);

  // The merge stops while it applies the deletes it starts from.
  auto gate = std::make_shared<FirstCallerGate::Gate>();
  // The first delete takes its stamp before the merge is scheduled, so the merge has it to apply
  // and stops in its query.
  push_delete(stamper_.stamp(), "gone", gate);
  auto merge = updater.schedule_merge(uncommitted);
  gate->wait_entered();
  // Meanwhile a delete arrives and is committed with the sources.
  push_delete(stamper_.stamp(), "late");
  const Opstamp commit_stamp = stamper_.stamp();
  // This commit applies "gone" to the sources as well, and gets through because the merge was the
  // first caller. Without that rule it would block here with the gate still closed.
  auto commit = updater.schedule_commit(commit_stamp, std::nullopt).wait();
  ASSERT_TRUE(commit) << commit.error().to_string();
  ASSERT_EQ(on_disk().segments.size(), 2u);
  gate->release();

  auto merged = std::move(merge).wait();
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());
  // The merge itself left out the first delete's documents only.
  EXPECT_EQ((*merged)->max_doc(), 4u);
  const segment::index::IndexMeta meta = on_disk();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].id(), (*merged)->id());
  EXPECT_EQ(meta.segments[0].num_deleted_docs(), 2u);
  EXPECT_EQ(meta.segments[0].delete_opstamp(), std::optional<uint64_t>(commit_stamp));
  // Ending the merge rewrites meta.json with the merged segment under the opstamp of the last
  // commit, not a new one.
  EXPECT_EQ(meta.opstamp, commit_stamp);
  // Pages 3 and 4 are the two "keep" documents, one from each source.
  EXPECT_EQ(stored_u64s(*index_, fields_.page), (std::vector<uint64_t>{3, 4}));
}

TEST_F(SegmentUpdaterTest, MergeRequestsThatCannotStart) {
  SegmentUpdater updater = make_updater();
  const segment::index::SegmentMeta a = segment_of({"keep", "gone"}, 1);
  const segment::index::SegmentMeta b = segment_of({"keep"}, 3);
  const segment::index::SegmentMeta c = segment_of({"keep"}, 4);
  const segment::index::SegmentMeta d = segment_of({"keep"}, 5);
  add(updater, a);
  add(updater, b);
  // This commit splits the segments into the two registers: a and b are committed, while c and d,
  // added afterwards, stay uncommitted.
  ASSERT_TRUE(updater.schedule_commit(stamper_.stamp(), std::nullopt).wait());
  add(updater, c);
  add(updater, d);

  auto gate = std::make_shared<FirstCallerGate::Gate>();
  push_delete(stamper_.stamp(), "gone", gate);
  // c is uncommitted: its merge applies the pending delete and waits at the gate.
  auto running = updater.schedule_merge({c.id()});
  gate->wait_entered();

  const std::string not_one_register =
      "An invalid argument was passed: 'Merge operation sent for segments that are not all "
      "uncommitted or committed.'";
  // These run while the merge of c is held at the gate, so c counts as being in a merge for the
  // last case.
  const struct {
    const char* name;
    std::vector<segment::index::SegmentId> ids;
    std::string error;
  } cases[] = {
      {"no segment", {}, "An invalid argument was passed: 'Segment_ids cannot be empty.'"},
      {"unknown segment", {a.id(), segment_of({"x"}, 9).id()}, not_one_register},
      {"committed with uncommitted", {a.id(), d.id()}, not_one_register},
      {"already in a merge",
       {c.id()},
       "An invalid argument was passed: 'Merge operation sent for segments that are already in a "
       "merge.'"},
  };
  for (const auto& test_case : cases) {
    // Each refusal arrives while the other merge is still blocked, so it does not depend on that
    // merge ending.
    auto r = updater.schedule_merge(test_case.ids).wait();
    ASSERT_FALSE(r) << test_case.name;
    EXPECT_EQ(r.error().to_string(), test_case.error) << test_case.name;
  }
  gate->release();
  ASSERT_TRUE(std::move(running).wait());

  // A duplicated id merges the segment once; a merged-away segment cannot be merged again.
  auto twice = updater.schedule_merge({a.id(), b.id(), a.id()}).wait();
  ASSERT_TRUE(twice) << twice.error().to_string();
  ASSERT_TRUE(twice->has_value());
  EXPECT_EQ((*twice)->max_doc(), 3u);
  // After the merge a is in neither register, so it gets the same error as an id that was never
  // added.
  auto again = updater.schedule_merge({a.id()}).wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), not_one_register);

  updater.kill();
  auto killed = updater.schedule_merge({(*twice)->id()}).wait();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), "System error.'Segment updater killed'");
}

TEST_F(SegmentUpdaterTest, ABrokenInvariantEndsOnlyItsMergeOrTask) {
  SegmentUpdater updater = make_updater();
  const segment::index::SegmentMeta a = segment_of({"one", "two", "three"}, 1);
  add(updater, a);
  const Opstamp before = on_disk().opstamp;
  kestrow_common::logging::LogCapture logs;
  // Counts error lines by their ending, so whatever precedes the message in the line does not
  // matter.
  auto failures_logged = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& line : logs.lines())
      n += line.level == spdlog::level::err && line.text.ends_with(text);
    return n;
  };

  // The merge thread applies the pending delete first, and the delete query breaks.
  queue_.push(DeleteOperation{stamper_.stamp(), std::make_unique<AssertsOnceWeight>(
                                                    std::vector<formats::query::DocId>{0})});
  auto failed_merge = updater.schedule_merge({a.id()}).wait();
  ASSERT_FALSE(failed_merge);
  EXPECT_EQ(failed_merge.error().to_string(), "System error.'Merge operation failed.'");
  EXPECT_EQ(failures_logged("panicked: the delete query broke"), 1u);
  // The source is still there and in no merge: the same merge runs on another call.
  auto merged = updater.schedule_merge({a.id()}).wait();
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 2u);

  // The updater thread applies the deletes of a commit; this one breaks there.
  queue_.push(DeleteOperation{stamper_.stamp(), std::make_unique<AssertsOnceWeight>(
                                                    std::vector<formats::query::DocId>{1})});
  auto failed_commit = updater.schedule_commit(stamper_.stamp(), std::nullopt).wait();
  ASSERT_FALSE(failed_commit);
  EXPECT_EQ(failed_commit.error().to_string(),
            "System error.'A segment_updater future did not succeed. This should never happen.'");
  EXPECT_EQ(logs.count(spdlog::level::err,
                       "Job of thread segment_updater0 failed: the delete query broke"),
            1u);
  // The deletes are applied before meta.json is written, so a commit that breaks there leaves the
  // old opstamp.
  EXPECT_EQ(on_disk().opstamp, before);
  // The thread serves the next task, which commits the merged segment with the delete applied.
  const Opstamp stamp = stamper_.stamp();
  auto commit = updater.schedule_commit(stamp, std::nullopt).wait();
  ASSERT_TRUE(commit) << commit.error().to_string();
  EXPECT_EQ(on_disk().opstamp, stamp);
  // Page 1 went in the merge and page 3 in this commit. The first delete is not applied again to
  // the merged segment, or its new document 0, page 2, would be gone too.
  EXPECT_EQ(stored_u64s(*index_, fields_.page), (std::vector<uint64_t>{2}));
}

TEST_F(SegmentUpdaterTest, AKillDuringAMergeLeavesRegistersAndMetaAsTheyWere) {
  // Optional so that the test can destroy the handle itself and then look at the threads.
  std::optional<SegmentUpdater> updater = make_updater();
  const segment::index::SegmentMeta a = segment_of({"gone", "keep"}, 1);
  const segment::index::SegmentMeta b = segment_of({"keep"}, 3);
  add(*updater, a);
  add(*updater, b);
  ASSERT_TRUE(updater->schedule_commit(stamper_.stamp(), std::nullopt).wait());
  const segment::index::IndexMeta committed = on_disk();
  add(*updater, segment_of({"keep"}, 4));
  add(*updater, segment_of({"keep"}, 5));
  auto gate = std::make_shared<FirstCallerGate::Gate>();
  // The uncommitted segments hold no "gone", but the query still runs on them, and that is enough
  // to bring the merge to the gate.
  push_delete(stamper_.stamp(), "gone", gate);
  const auto [committed_ids, uncommitted_ids] = updater->segment_manager().segment_ids();
  auto merge = updater->schedule_merge(uncommitted_ids);
  gate->wait_entered();

  // Killed while the merge is held, so the merge ends after the kill and must not put its result
  // in place of its sources.
  updater->kill();
  gate->release();
  auto merged = std::move(merge).wait();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().to_string(), "System error.'Segment updater killed'");
  // Both sources are still in the uncommitted register and the committed one is unchanged.
  EXPECT_EQ(updater->segment_manager().segment_ids(),
            std::make_pair(committed_ids, uncommitted_ids));
  EXPECT_EQ(on_disk().opstamp, committed.opstamp);
  EXPECT_EQ(on_disk().segments.size(), 2u);
  // Nothing of the updater runs once it is idle and the last handle is gone.
  updater->wait_idle();
  updater.reset();
  EXPECT_TRUE(wait_for_threads("segment_updater", 0));
  for (const char* name : {"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"})
    EXPECT_TRUE(wait_for_threads(name, 0)) << name;
}

}  // namespace
}  // namespace kestrow::indexing::indexer
