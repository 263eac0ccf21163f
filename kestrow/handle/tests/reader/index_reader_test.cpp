// Index readers, searchers and warming over real committed segments in a RamDirectory.
#include "kestrow/handle/reader/index_reader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/all_query.h"
#include "kestrow_common/logging.h"
#include "support/segment_fixture.h"

namespace kestrow::handle::reader {
namespace {

using segment::index::SegmentMeta;
using documents::schema::KestrowDocument;

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  // A multiset keeps repeated names, so two snapshots differ as soon as one more thread of an
  // already present name appears.
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread can end between the listing and this read. `name` then stays empty and is counted
    // as an empty string, so the scan goes on.
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Waits until `count` threads carry `name` (a thread names itself once it runs), for at most a
// bound far above any normal start; the count seen last.
size_t wait_for_threads_named(const std::string& name, size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  size_t seen = thread_names().count(name);
  // Tests for inequality rather than "fewer than", so the same loop waits for threads to appear
  // (count 1) and for them to go (count 0).
  while (seen != count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = thread_names().count(name);
  }
  // After a timeout the caller's EXPECT_EQ fails and shows this number, so the test reports a
  // wrong count instead of hanging.
  return seen;
}

// Gives each test a new index and splits the work in two: `segment` only writes files, and
// `commit` makes a list of segments the index's whole content. A later commit that leaves out an
// earlier segment therefore drops it, which several of the expected totals below rely on.
class IndexReaderTest : public kestrow::testing::RamIndexTest {
 protected:
  // n documents whose body holds `word` when i % every == 0, else "other".
  SegmentMeta segment(uint32_t n, const char* word, uint32_t every,
                      std::vector<uint32_t> deleted = {}) {
    std::vector<KestrowDocument> docs;
    for (uint32_t i = 0; i < n; ++i) {
      KestrowDocument d;
      // `every` must not be 0. With n = 4 and every = 4 only document 0 gets `word`; 1, 2 and 3
      // get the two tokens of "other words".
      d.add_text(fields_.body, i % every == 0 ? word : "other words");
      // The note carries the word and the document's number, so a fetched document shows which
      // segment and position it came from.
      d.add_text(fields_.note, std::string(word) + " " + std::to_string(i));
      docs.push_back(std::move(d));
    }
    // The `deleted` ids count from 0 within this segment.
    return write({.docs = docs, .deleted = deleted});
  }
  // A failing ASSERT here returns from this helper only; the calling test goes on.
  void commit(const std::vector<SegmentMeta>& metas, uint64_t opstamp = 1) {
    auto committed = kestrow::testing::commit(*index_, metas, opstamp);
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  // Manual by default, so a test sees a later commit only when it asks for a reload.
  IndexReader reader(SearcherRefresh policy = SearcherRefresh::Manual) {
    auto reader = index_->reader_builder().refresh_policy(policy).try_into();
    EXPECT_TRUE(reader) << reader.error().to_string();
    return std::move(*reader);
  }
};

TEST_F(IndexReaderTest, AnIndexWithoutSegments) {
  // The reader is a temporary that ends with this statement, so the checks below also show that a
  // searcher works without its reader.
  const Searcher searcher = reader().searcher();
  EXPECT_TRUE(searcher.segment_readers().empty());
  EXPECT_EQ(*searcher.total_num_docs(), 0u);
  EXPECT_EQ(*searcher.doc_freq(documents::schema::Term::from_field_text(fields_.body, "wave")), 0u);
  EXPECT_EQ(*searcher.total_num_tokens(fields_.body), 0u);
  auto hits = searcher.search(search::query::AllQuery(), TopDocs::with_limit(3));
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(searcher.generation().generation_id, 0u);
  EXPECT_TRUE(searcher.generation().segments.empty());
}

TEST_F(IndexReaderTest, StatisticsSumOverSegmentsCountingDeletedDocs) {
  const SegmentMeta a = segment(10, "wave", 2, {0, 1, 2});  // wave in 0, 2, 4, 6, 8
  const SegmentMeta b = segment(4, "wave", 4);              // wave in 0
  commit({a, b});
  const Searcher searcher = reader().searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 2u);
  // Deleted documents count here: 10 + 4. The segment's own num_docs leaves them out: 10 - 3 = 7.
  EXPECT_EQ(*searcher.total_num_docs(), 14u);
  EXPECT_EQ(searcher.segment_reader(0).num_docs(), 7u);
  // 5 in a plus 1 in b, although documents 0 and 2 of a are deleted: the term statistics ignore
  // deletes too.
  EXPECT_EQ(*searcher.doc_freq(documents::schema::Term::from_field_text(fields_.body, "wave")), 6u);
  EXPECT_EQ(*searcher.doc_freq(documents::schema::Term::from_field_text(fields_.body, "absent")), 0u);
  // "wave" is 1 token, "other words" 2: 5 + 10 in a, 1 + 6 in b.
  EXPECT_EQ(*searcher.total_num_tokens(fields_.body), 22u);
  EXPECT_EQ(*searcher.total_num_tokens(fields_.note), 0u) << "a field without postings counts 0";

  const SearcherGeneration& generation = searcher.generation();
  EXPECT_EQ(generation.segments.size(), 2u);
  // Only the segment written with deletes carries a value. The other is still a key of the map,
  // with an empty optional; `at` would throw if it were absent.
  EXPECT_EQ(generation.segments.at(a.id()), std::optional<uint64_t>(1));
  EXPECT_EQ(generation.segments.at(b.id()), std::nullopt);
}

TEST_F(IndexReaderTest, StatisticsFailWithTheFirstFailingSegment) {
  const SegmentMeta a = segment(3, "wave", 1);
  const SegmentMeta broken = segment(3, "wave", 1);
  // The reader still opens without this file. The loss shows only when a statistic needs the
  // postings of the field, which is why the error is expected from the calls below.
  ASSERT_TRUE(index_->directory().delete_file(broken.relative_path(segment::index::SegmentFileKind::Pos)));
  commit({a, broken});
  const Searcher searcher = reader().searcher();
  // Segment a could answer alone, but one failing segment turns the whole sum into an error
  // instead of a partial count.
  for (auto result : {searcher.doc_freq(documents::schema::Term::from_field_text(fields_.body, "wave")),
                      searcher.total_num_tokens(fields_.body)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), KestrowError::Kind::DataCorruption);
  }
  // The document count needs no postings, so it still gives 3 + 3.
  EXPECT_EQ(*searcher.total_num_docs(), 6u);
}

TEST_F(IndexReaderTest, FetchesStoredDocumentsByAddress) {
  commit({segment(3, "first", 1), segment(2, "second", 1)});
  const Searcher searcher = reader().searcher();
  // An address is the segment's position in the searcher, then the document's number in that
  // segment: the second document of the second segment.
  auto doc = searcher.doc(DocAddress{1, 1});
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc->get_first(fields_.note)->as_str(), "second 1");
  // Segment 1 holds documents 0 and 1, so 2 is the first number past its end. A bad document
  // number comes back as an error value, while a bad segment position below throws.
  auto past = searcher.doc(DocAddress{1, 2});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "Failed to lookup Doc #2.");
  // The first position past the two segments, and one far beyond it.
  for (uint32_t ord : {2u, 100u}) {
    try {
      (void)searcher.doc(DocAddress{ord, 0});
      FAIL() << "no assertion for segment " << ord;
    } catch (const AssertionFailure& e) {
      EXPECT_EQ(e.text(),
                "index out of bounds: the len is 2 but the index is " + std::to_string(ord));
    }
  }
}

TEST_F(IndexReaderTest, SearchesEverySegmentWithTopDocs) {
  // Live documents are 1 and 2 in the first segment and 0, 1 and 2 in the second. The limit of 3
  // cuts within the second segment.
  commit({segment(4, "a", 1, {0, 3}), segment(3, "b", 1)});
  const Searcher searcher = reader().searcher();
  auto hits = searcher.search(search::query::AllQuery(), TopDocs::with_limit(3));
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3u);
  // AllQuery gives these hits the same score, so the order comes from the address: lower segment
  // first, then lower document.
  EXPECT_EQ((*hits)[0].second, (DocAddress{0, 1}));
  EXPECT_EQ((*hits)[1].second, (DocAddress{0, 2}));
  EXPECT_EQ((*hits)[2].second, (DocAddress{1, 0}));
  EXPECT_EQ((*hits)[0].first, 1.0f);
  // This document matches but fell outside the top 3; explaining it does not depend on the hits.
  auto explained = search::query::AllQuery().explain(searcher, DocAddress{1, 2});
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->description(), "AllQuery");
}

TEST_F(IndexReaderTest, ManualReadersKeepTheirSnapshot) {
  commit({segment(2, "a", 1)});
  IndexReader manual = reader(SearcherRefresh::Manual);
  const Searcher before = manual.searcher();
  commit({segment(2, "a", 1), segment(5, "b", 1)}, 2);
  EXPECT_EQ(manual.searcher().segment_readers().size(), 1u) << "a manual reader does not reload";
  // A new reader sees both segments, which proves that the commit took effect and that the old
  // reader really kept its snapshot.
  EXPECT_EQ(reader(SearcherRefresh::Manual).searcher().segment_readers().size(), 2u);

  ASSERT_TRUE(manual.reload());
  const Searcher after = manual.searcher();
  EXPECT_EQ(after.segment_readers().size(), 2u);
  // The first load is generation 0 and the reload adds one.
  EXPECT_EQ(before.generation().generation_id, 0u);
  EXPECT_EQ(after.generation().generation_id, 1u);
  // The searcher handed out before the reload still reads its own snapshot.
  EXPECT_EQ(*before.total_num_docs(), 2u);
  EXPECT_TRUE(before.doc(DocAddress{0, 1}));
}

TEST_F(IndexReaderTest, OnMetaChangeReadersFollowCommits) {
  commit({segment(2, "a", 1)});
  IndexReader following = reader(SearcherRefresh::OnMetaChange);
  // A RamDirectory runs the watchers before the write of meta.json returns.
  commit({segment(3, "b", 1)}, 2);
  // 3 and not 5, because the second commit lists only the new segment.
  EXPECT_EQ(*following.searcher().total_num_docs(), 3u);
  EXPECT_EQ(following.searcher().generation().generation_id, 1u);

  // A commit whose segment cannot be opened keeps the current searcher and is logged.
  kestrow_common::logging::LogCapture log;
  // Only the metadata is made: it claims 4 documents, but no segment file is written, so opening
  // it must fail.
  const SegmentMeta missing = index_->new_segment().meta().with_max_doc(4);
  commit({missing}, 3);
  EXPECT_EQ(*following.searcher().total_num_docs(), 3u);
  bool logged = false;
  for (const auto& line : log.lines()) {
    // Other lines may be captured as well, so one match is enough. The text is compared only up to
    // the parenthesis, leaving out the error's details.
    logged |= line.level == spdlog::level::err &&
              line.text.starts_with(
                  "Error while loading searcher after commit was detected. OpenReadError(");
  }
  EXPECT_TRUE(logged);
}

TEST_F(IndexReaderTest, AReaderThatCannotOpenItsSegmentsFails) {
  const SegmentMeta meta = segment(2, "a", 1);
  // Unlike the positions file deleted in the statistics test, a missing store file is noticed as
  // soon as the reader is built.
  ASSERT_TRUE(index_->directory().delete_file(meta.relative_path(segment::index::SegmentFileKind::Store)));
  commit({meta});
  // Built directly, since the `reader` helper expects success.
  auto failed = index_->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KestrowError::Kind::OpenReadError);
}

TEST_F(IndexReaderTest, TheDefaultsReloadOnChange) {
  commit({segment(2, "a", 1)});
  auto reader = index_->reader();
  ASSERT_TRUE(reader);
  commit({segment(3, "b", 1)}, 2);
  EXPECT_EQ(*reader->searcher().total_num_docs(), 3u);
}

// Records every warm-up and GC call; `wait_for_gc` waits for a GC call that drops a generation.
class RecordingWarmer final : public Warmer {
 public:
  Result<void> warm(const Searcher& searcher) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a refused warm-up is listed too.
    warmed_.push_back(searcher.generation().generation_id);
    if (fail_) return std::unexpected(KestrowError::internal_error("warmer refused"));
    return {};
  }
  void garbage_collect(std::span<const SearcherGeneration* const> live) override {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> ids;
    for (const SearcherGeneration* g : live) ids.push_back(g->generation_id);
    collected_.push_back(ids);
    cv_.notify_all();
  }
  // The live generation ids of the first GC call, waiting up to a long guard.
  std::optional<std::vector<uint64_t>> wait_for_gc() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a GC call made before this wait is not missed.
    // After a timeout the result is nullopt, which fails the caller's comparison.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !collected_.empty(); });
    if (collected_.empty()) return std::nullopt;
    return collected_.front();
  }
  std::vector<uint64_t> warmed() {
    std::lock_guard lock(mutex_);
    return warmed_;
  }
  // Written without the mutex, so it must be called before the warmer is handed to a reader.
  void fail() { fail_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint64_t> warmed_;
  std::vector<std::vector<uint64_t>> collected_;
  bool fail_ = false;
};

TEST_F(IndexReaderTest, WithoutWarmersNoThreadIsStarted) {
  commit({segment(2, "a", 1)});
  // Taken before the reader exists. Comparing all names catches an extra thread whatever it is
  // called.
  const auto before = thread_names();
  {
    IndexReader manual = reader(SearcherRefresh::Manual);
    ASSERT_TRUE(manual.reload());
    EXPECT_EQ(thread_names(), before);
  }
  EXPECT_EQ(thread_names(), before);
}

TEST_F(IndexReaderTest, WarmersWarmEachGenerationAndCollectDeadOnes) {
  commit({segment(2, "a", 1)});
  auto warmer = std::make_shared<RecordingWarmer>();
  auto dropped = std::make_shared<RecordingWarmer>();
  // An optional, so the test can destroy the reader midway and watch its thread end.
  std::optional<IndexReader> reader;
  {
    auto built = index_->reader_builder()
                     .refresh_policy(SearcherRefresh::Manual)
                     .warmers({warmer, dropped})
                     .num_warming_threads(2)
                     .try_into();
    ASSERT_TRUE(built) << built.error().to_string();
    reader.emplace(std::move(*built));
  }
  // Linux keeps at most 15 characters of a thread name, and this one is exactly 15, so it can be
  // compared whole.
  EXPECT_EQ(wait_for_threads_named("kestrow-warm-gc", 1), 1u);
  std::weak_ptr<RecordingWarmer> dropped_weak = dropped;
  dropped.reset();  // pruned at the next warm-up and never called again
  // Expiry right after the reset proves that the reader holds its warmers weakly; the caller has
  // to keep them alive.
  EXPECT_TRUE(dropped_weak.expired());

  ASSERT_TRUE(reader->reload());  // generation 0 is no longer held by anyone
  // Generation 0 was warmed while the reader was built, generation 1 by the reload.
  EXPECT_EQ(warmer->warmed(), (std::vector<uint64_t>{0, 1}));
  // The first GC call must already list generation 1 alone; an earlier call that still named 0
  // would fail here.
  EXPECT_EQ(warmer->wait_for_gc(), (std::vector<uint64_t>{1}));

  // A joined thread can stay listed in /proc for a moment after it has ended: wait for it to go.
  reader.reset();
  EXPECT_EQ(wait_for_threads_named("kestrow-warm-gc", 0), 0u) << "the GC thread ends with its reader";
}

TEST_F(IndexReaderTest, AWarmerErrorFailsTheReader) {
  commit({segment(2, "a", 1)});
  auto warmer = std::make_shared<RecordingWarmer>();
  warmer->fail();
  // Building the reader warms its first searcher, so the refusal surfaces here, with the warmer's
  // own text unchanged.
  auto built =
      index_->reader_builder().refresh_policy(SearcherRefresh::Manual).warmers({warmer}).try_into();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "warmer refused");
}

}  // namespace
}  // namespace kestrow::handle::reader
