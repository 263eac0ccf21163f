// An indexing worker that ends by a broken invariant: its generation is killed, the next commit
// reports the failure without its text and writes nothing, and the index keeps its last good
// commit for every program that opens it.
//
// No document makes the engine's own indexing code break an invariant, so the failure comes from
// the one piece of outside code a worker runs: a registered tokenizer, here one that asserts on the
// text "broken".
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "index_writer_support.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow_common/assert.h"
#include "support/segment_fixture.h"

namespace kestrow::indexing::indexer {
namespace {

using testing::stored_u64s;

constexpr size_t kWorkerBudget = 15'000'000;

struct AssertsOnBrokenText {
  documents::tokenizer::TextAnalyzer inner = documents::tokenizer::default_analyzer();
  documents::tokenizer::BoxTokenStream token_stream(std::string_view text) {
    KESTROW_ASSERT(text != "broken", "the tokenizer cannot take this text");
    return inner.token_stream(text);
  }
};

class IndexWriterWorkerFailureTest : public kestrow::testing::RamIndexTest {
 protected:
  IndexWriterWorkerFailureTest() {
    documents::tokenizer::TokenizerManager manager =
        documents::tokenizer::TokenizerManager::with_defaults();
    manager.register_tokenizer("default",
                               documents::tokenizer::TextAnalyzer(AssertsOnBrokenText{}));
    index_->set_tokenizers(manager);
  }
  documents::schema::KestrowDocument doc(uint64_t page,
                                         std::string_view body = "lecture notes") const {
    return testing::page_doc(fields_, page, body);
  }
  handle::index::Index reopened() const { return testing::reopen(dir_); }
  // Adds documents until the killed generation refuses them.
  static Result<Opstamp> add_until_refused(const IndexWriter& writer,
                                           const documents::schema::KestrowDocument& d) {
    Result<Opstamp> added = writer.add_document(d);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (added && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      added = writer.add_document(d);
    }
    return added;
  }
};

TEST_F(IndexWriterWorkerFailureTest, ABrokenInvariantInAWorkerFailsTheNextCommitOnly) {
  auto writer = index_->writer(1, kWorkerBudget);
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_TRUE(writer->add_document(doc(1)));
  auto good = writer->commit();
  ASSERT_TRUE(good) << good.error().to_string();

  ASSERT_TRUE(writer->add_document(doc(2, "broken")));
  Result<Opstamp> refused = add_until_refused(*writer, doc(3));
  ASSERT_FALSE(refused) << "the worker did not die";
  EXPECT_EQ(refused.error().to_string(),
            "An error occurred in a thread: 'An index writer was killed. A worker thread "
            "encountered an error (io::Error most likely) or panicked.'");

  // The commit says a thread failed, with the generic text and nothing of the assertion's own.
  auto failed = writer->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KestrowError::Kind::ErrorInThread);
  EXPECT_EQ(failed.error().to_string(), "An error occurred in a thread: 'Any { .. }'");
  // Nothing was written: the index opens at the good commit with its document.
  EXPECT_EQ(reopened().load_metas()->opstamp, *good);
  EXPECT_EQ(stored_u64s(reopened(), fields_.page), (std::vector<uint64_t>{1}));

  // The writer goes on with a new worker in place of the dead one; a commit with nothing new
  // succeeds and adds nothing.
  auto after = writer->commit();
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_GT(*after, *good);
  EXPECT_EQ(reopened().load_metas()->opstamp, *after);
  EXPECT_EQ(stored_u64s(reopened(), fields_.page), (std::vector<uint64_t>{1}));
}

TEST_F(IndexWriterWorkerFailureTest, ANewWriterIndexesAgainAndCollectsTheAbandonedSegment) {
  {
    auto writer = index_->writer(1, kWorkerBudget);
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(writer->add_document(doc(1)));
    ASSERT_TRUE(writer->commit());
    ASSERT_TRUE(writer->add_document(doc(2)));
    ASSERT_TRUE(writer->add_document(doc(3, "broken")));
    ASSERT_FALSE(add_until_refused(*writer, doc(4)));
    ASSERT_FALSE(writer->commit());
  }
  // The dead worker's half-written segment files are managed but belong to no commit.
  auto writer = index_->writer(2, 2 * kWorkerBudget);
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_TRUE(writer->add_document(doc(5)));
  auto commit = writer->commit();
  ASSERT_TRUE(commit) << commit.error().to_string();
  EXPECT_EQ(stored_u64s(reopened(), fields_.page), (std::vector<uint64_t>{1, 5}));

  const segment::index::IndexMeta meta = *reopened().load_metas();
  EXPECT_EQ(meta.opstamp, *commit);
  std::set<std::string> living{"meta.json"};
  for (const auto& segment : meta.segments) {
    for (const auto& file : segment.list_files()) living.insert(file.string());
  }
  for (const auto& path : index_->directory().list_managed_files()) {
    EXPECT_TRUE(living.contains(path.string())) << path << " outlived its segment";
  }
}

}  // namespace
}  // namespace kestrow::indexing::indexer
