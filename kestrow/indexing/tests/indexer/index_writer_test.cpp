#include "kestrow/indexing/indexer/index_writer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "index_writer_support.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/files/executor.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/term_query.h"
#include "support/segment_fixture.h"

namespace kestrow::indexing::indexer {
namespace {

using kestrow::testing::text_doc;
using testing::stored_u64s;
using testing::thread_names;
using testing::wait_for_threads;

constexpr size_t kBudget = 15'000'000;

class IndexWriterTest : public kestrow::testing::RamIndexTest {
 protected:
  IndexWriter make_writer(size_t threads, size_t budget = kBudget) {
    auto lock = index_->acquire_writer_lock();
    EXPECT_TRUE(lock) << lock.error().to_string();
    auto writer = IndexWriter::create(*index_, threads, budget, std::move(*lock));
    EXPECT_TRUE(writer) << writer.error().to_string();
    return std::move(*writer);
  }
  documents::schema::KestrowDocument doc(uint64_t page) const {
    documents::schema::KestrowDocument d = text_doc(fields_.body, "lecture notes");
    d.add_u64(fields_.page, page);
    return d;
  }
  // A fresh handle on the same folder, as another program would open it.
  handle::index::Index reopened() const {
    auto index = handle::index::Index::open(dir_.box_clone());
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
  }
  std::vector<uint64_t> committed_pages() const { return stored_u64s(reopened(), fields_.page); }
};

TEST_F(IndexWriterTest, MemoryBudgetBounds) {
  struct Case {
    size_t budget;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {14'999'999,
       "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at "
       "least 15000000.'"},
      {15'000'000, nullptr},
      {4'293'967'295, nullptr},
      {4'293'967'296,
       "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed "
       "4293967295'"},
  };
  for (const Case& c : cases) {
    auto lock = index_->acquire_writer_lock();
    ASSERT_TRUE(lock) << c.budget << ": the lock was not released";
    auto writer = IndexWriter::create(*index_, 1, c.budget, std::move(*lock));
    if (c.error) {
      ASSERT_FALSE(writer) << c.budget;
      EXPECT_EQ(writer.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(writer) << c.budget << ": " << writer.error().to_string();
    }
  }
}

TEST_F(IndexWriterTest, AddCommitReopen) {
  IndexWriter writer = make_writer(1);
  for (uint64_t i = 0; i < 3; ++i) {
    auto stamp = writer.add_document(doc(i));
    ASSERT_TRUE(stamp) << stamp.error().to_string();
    EXPECT_EQ(*stamp, i);
  }
  // Three documents in one segment; registering the segment took one stamp.
  auto commit = writer.commit();
  ASSERT_TRUE(commit) << commit.error().to_string();
  EXPECT_EQ(*commit, 4u);
  EXPECT_EQ(committed_pages(), (std::vector<uint64_t>{0, 1, 2}));
  segment::index::IndexMeta meta = *reopened().load_metas();
  EXPECT_EQ(meta.opstamp, 4u);
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 3u);
  auto segment_reader = segment::index::SegmentReader::open(reopened().segment(meta.segments[0]));
  ASSERT_TRUE(segment_reader) << segment_reader.error().to_string();
  auto inverted = segment_reader->inverted_index(fields_.body);
  ASSERT_TRUE(inverted);
  EXPECT_EQ((*inverted)->total_num_tokens(), 6u);

  // A commit with nothing new still takes a stamp and writes no empty segment.
  auto again = writer.commit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 6u);
  EXPECT_EQ(reopened().load_metas()->segments.size(), 1u);
}

TEST_F(IndexWriterTest, WorkerThreadsAreNamedAndReplacedAtCommit) {
  ASSERT_EQ(thread_names()["thrd-kestrow-in"], 0);
  {
    IndexWriter writer = make_writer(3);
    // "thrd-kestrow-index0" and the rest are cut to the 15 bytes the OS keeps.
    EXPECT_TRUE(wait_for_threads("thrd-kestrow-in", 3));
    EXPECT_TRUE(wait_for_threads("segment_updater", 1));
    for (const char* merge :
         {"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"})
      EXPECT_TRUE(wait_for_threads(merge, 1)) << merge;
    ASSERT_TRUE(writer.add_document(doc(1)));
    ASSERT_TRUE(writer.commit());
    // The old workers were joined, each replaced by a new one.
    EXPECT_TRUE(wait_for_threads("thrd-kestrow-in", 3));
  }
  EXPECT_EQ(thread_names()["thrd-kestrow-in"], 0);
}

// A tokenizer that notes the full and the OS name of each thread that runs it, and holds each
// caller until `expected` threads have come, so that every worker takes one document.
struct ThreadNameRecorder {
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::pair<std::string, std::string>> names;
    size_t expected = 0;
  };
  std::shared_ptr<Seen> seen;
  documents::tokenizer::TextAnalyzer inner = documents::tokenizer::default_analyzer();

  documents::tokenizer::BoxTokenStream token_stream(std::string_view text) {
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    std::unique_lock lock(seen->mutex);
    seen->names.emplace(current_thread_name(), os_name);
    seen->cv.notify_all();
    // The bound only keeps a broken writer from hanging the test.
    seen->cv.wait_for(lock, std::chrono::seconds(60),
                      [&] { return seen->names.size() >= seen->expected; });
    return inner.token_stream(text);
  }
};

TEST_F(IndexWriterTest, WorkersKeepTheirFullNamesAndNumbersGoOnAfterACommit) {
  auto seen = std::make_shared<ThreadNameRecorder::Seen>();
  documents::tokenizer::TokenizerManager manager =
      documents::tokenizer::TokenizerManager::with_defaults();
  manager.register_tokenizer("default",
                             documents::tokenizer::TextAnalyzer(ThreadNameRecorder{seen}));
  index_->set_tokenizers(manager);
  IndexWriter writer = make_writer(3);
  auto generation = [&](size_t first) {
    {
      std::lock_guard lock(seen->mutex);
      seen->expected = first + 3;
    }
    for (uint64_t page = first; page < first + 3; ++page)
      ASSERT_TRUE(writer.add_document(doc(page)));
    auto commit = writer.commit();
    ASSERT_TRUE(commit) << commit.error().to_string();
  };
  using Names = std::set<std::pair<std::string, std::string>>;
  generation(0);
  EXPECT_EQ(seen->names, (Names{{"thrd-kestrow-index0", "thrd-kestrow-in"},
                                {"thrd-kestrow-index1", "thrd-kestrow-in"},
                                {"thrd-kestrow-index2", "thrd-kestrow-in"}}));
  generation(3);
  EXPECT_EQ(seen->names, (Names{{"thrd-kestrow-index0", "thrd-kestrow-in"},
                                {"thrd-kestrow-index1", "thrd-kestrow-in"},
                                {"thrd-kestrow-index2", "thrd-kestrow-in"},
                                {"thrd-kestrow-index3", "thrd-kestrow-in"},
                                {"thrd-kestrow-index4", "thrd-kestrow-in"},
                                {"thrd-kestrow-index5", "thrd-kestrow-in"}}));
  EXPECT_EQ(committed_pages(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
}

// Documents handed over in runs from several adding threads at once, the last runs short, all
// reach the commit once each, and every stamp is handed out once.
TEST_F(IndexWriterTest, DocumentsAddedFromSeveralThreadsAreAllCommittedOnce) {
  IndexWriter writer = make_writer(3);
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 250;  // not a whole number of runs
  std::vector<std::vector<Opstamp>> stamps(kThreads);
  std::vector<std::thread> adders;
  for (uint64_t t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        auto stamp = writer.add_document(doc(t * kPerThread + i));
        ASSERT_TRUE(stamp) << stamp.error().to_string();
        stamps[t].push_back(*stamp);
      }
    });
  }
  for (auto& a : adders) a.join();
  auto commit = writer.commit();
  ASSERT_TRUE(commit) << commit.error().to_string();
  std::vector<uint64_t> pages = committed_pages();
  std::sort(pages.begin(), pages.end());
  std::vector<uint64_t> expected(kThreads * kPerThread);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(pages, expected);
  std::vector<Opstamp> all;
  for (const auto& mine : stamps) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<Opstamp> expected_stamps(kThreads * kPerThread);
  std::iota(expected_stamps.begin(), expected_stamps.end(), 0);
  EXPECT_EQ(all, expected_stamps);
}

TEST_F(IndexWriterTest, DeleteAllAfterACommitRestartsFromThatCommit) {
  IndexWriter writer = make_writer(2);
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(writer.add_document(doc(i)));
  auto first = writer.commit();
  ASSERT_TRUE(first);
  // The stamps go back to the last commit's, not to the one the writer was opened with.
  EXPECT_EQ(writer.delete_all_documents(), *first);
  auto stamp = writer.add_document(doc(10));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, *first);
  auto second = writer.commit();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_GT(*second, *first);
  EXPECT_EQ(reopened().load_metas()->opstamp, *second);
  EXPECT_EQ(committed_pages(), (std::vector<uint64_t>{10}));
}

// A delete reaches the documents added before it, committed or still in a worker's segment, and
// none added after it, with one thread and with several.
TEST_F(IndexWriterTest, DeleteDocumentsTakesWhatCameBeforeItOnly) {
  for (size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    IndexWriter writer = make_writer(threads);
    const auto page_doc = [this](uint64_t page, const char* word) {
      documents::schema::KestrowDocument d = text_doc(fields_.body, word);
      d.add_u64(fields_.page, page);
      return d;
    };
    const auto delete_alpha = [&] {
      const search::query::TermQuery alpha(
          documents::schema::Term::from_field_text(fields_.body, "alpha"),
          documents::schema::IndexRecordOption::Basic);
      auto weight =
          alpha.weight(search::query::ScoringMode::disabled_from_schema(index_->schema()));
      ASSERT_TRUE(weight) << weight.error().to_string();
      writer.delete_documents(std::move(*weight));
    };
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(writer.add_document(page_doc(i, "alpha")));
    ASSERT_TRUE(writer.add_document(page_doc(100, "beta")));
    ASSERT_TRUE(writer.commit());
    ASSERT_TRUE(writer.add_document(page_doc(3, "alpha")));  // not committed yet
    delete_alpha();
    ASSERT_TRUE(writer.add_document(page_doc(4, "alpha")));
    ASSERT_TRUE(writer.add_document(page_doc(101, "beta")));
    auto committed = writer.commit();
    ASSERT_TRUE(committed) << committed.error().to_string();
    std::vector<uint64_t> pages = committed_pages();
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<uint64_t>{4, 100, 101}));

    // Once more over what is committed now: the later "alpha" goes too.
    delete_alpha();
    ASSERT_TRUE(writer.commit());
    pages = committed_pages();
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<uint64_t>{100, 101}));
    writer.delete_all_documents();
    ASSERT_TRUE(writer.commit());
  }
}

TEST_F(IndexWriterTest, DeleteAllRightAfterCreationAndZeroWorkers) {
  IndexWriter writer = make_writer(0);
  EXPECT_EQ(writer.delete_all_documents(), 0u);
  auto stamp = writer.add_document(doc(1));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, 0u);
  // No worker takes the document: the commit commits nothing new.
  auto commit = writer.commit();
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit, 1u);
  EXPECT_TRUE(reopened().load_metas()->segments.empty());
}

TEST_F(IndexWriterTest, AWorkerFailureKillsTheGenerationAndReachesTheCommit) {
  IndexWriter writer = make_writer(1);
  ASSERT_TRUE(writer.add_document(doc(1)));
  ASSERT_TRUE(writer.commit());
  documents::schema::KestrowDocument bad = text_doc(fields_.body, "x");
  bad.add_text(fields_.page, "not a number");
  ASSERT_TRUE(writer.add_document(std::move(bad)));
  // Once the worker has died, adding fails with the killed text.
  Result<Opstamp> added = writer.add_document(doc(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (added && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    added = writer.add_document(doc(2));
  }
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(),
            "An error occurred in a thread: 'An index writer was killed. A worker thread "
            "encountered an error (io::Error most likely) or panicked.'");
  auto commit = writer.commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind(), KestrowError::Kind::SchemaError);
  EXPECT_EQ(committed_pages(), (std::vector<uint64_t>{1}));
}

// After a commit that failed on a worker's error, the writer indexes with its full set of workers
// again: the documents added afterwards are all in the next commit that succeeds. Every failed
// commit used to lose the failed worker and the ones joined after it, so with one thread (or after
// a few failures with three) documents were accepted and commits succeeded with none of them.
TEST_F(IndexWriterTest, AFailedCommitLeavesTheWriterWithItsFullSetOfWorkers) {
  std::vector<uint64_t> expected = {};
  uint64_t page = 0;
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    IndexWriter writer = make_writer(threads);
    for (int round = 0; round < 3; ++round) {
      documents::schema::KestrowDocument bad = text_doc(fields_.body, "x");
      bad.add_text(fields_.page, "not a number");
      ASSERT_TRUE(writer.add_document(std::move(bad)));
      auto failed = writer.commit();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), KestrowError::Kind::SchemaError);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(writer.add_document(doc(++page)));
        expected.push_back(page);
      }
      ASSERT_TRUE(writer.commit());
      ASSERT_TRUE(writer.commit()) << "a commit with nothing new";
      ASSERT_EQ(committed_pages(), expected) << "round " << round;
    }
  }
}

// A process killed in an atomic write of meta.json or .managed.json leaves its temporary file
// (".tmp" and six letters or digits), which no list names. The next writer of the folder removes
// those, and nothing else: neither other names, nor folders, nor links.
TEST(IndexWriterLeftovers, AWriterRemovesTheTemporaryFilesOfKilledAtomicWrites) {
  namespace fs = std::filesystem;
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  ASSERT_TRUE(dir);
  const kestrow::testing::TestSchema fields = kestrow::testing::test_schema();
  auto index = kestrow::testing::create_index(*dir, fields.schema);
  ASSERT_TRUE(index) << index.error().to_string();
  const fs::path root = dir->root();
  const auto write = [](const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
  };
  const std::vector<std::string> leftovers = {".tmpAb12Cd", ".tmpzzzzzz", ".tmp000000"};
  for (const std::string& name : leftovers) write(root / name, R"({"segments": [)");
  const std::vector<std::string> kept = {".tmpAb12C",  ".tmpAb12Cde", ".tmpAb-2Cd", "x.tmpAb12Cd",
                                         "tmpAb12Cde", ".tmpdir012",  ".tmpLink01"};
  for (const std::string& name : kept) {
    if (name == ".tmpdir012") {
      fs::create_directory(root / name);
    } else if (name == ".tmpLink01") {
      write(root / "outside-target", "kept");
      fs::create_symlink(root / "outside-target", root / name);
    } else {
      write(root / name, "not ours");
    }
  }

  {
    auto reader_side = index->load_metas();
    ASSERT_TRUE(reader_side) << "a reader neither needs nor removes them";
    for (const std::string& name : leftovers) EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  auto writer = index->writer(1, kBudget);
  ASSERT_TRUE(writer) << writer.error().to_string();
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const std::string& name : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / name))) << name;
  }
  EXPECT_TRUE(fs::exists(root / "outside-target"));
  ASSERT_TRUE(writer->add_document(text_doc(fields.body, "after the leftovers")));
  ASSERT_TRUE(writer->commit());
}

TEST_F(IndexWriterTest, DroppingDiscardsUncommittedAndFreesTheLock) {
  {
    auto writer = index_->writer(2, 2 * kBudget);
    ASSERT_TRUE(writer) << writer.error().to_string();
    auto second = index_->writer(1, kBudget);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), KestrowError::Kind::LockFailure);
    ASSERT_TRUE(writer->add_document(doc(1)));
    ASSERT_TRUE(writer->commit());
    ASSERT_TRUE(writer->add_document(doc(2)));
  }
  EXPECT_EQ(committed_pages(), (std::vector<uint64_t>{1}));
  auto writer = index_->writer(1, kBudget);
  ASSERT_TRUE(writer) << writer.error().to_string();
  EXPECT_EQ(writer->committed_opstamp(), reopened().load_metas()->opstamp);
}

}  // namespace
}  // namespace kestrow::indexing::indexer
