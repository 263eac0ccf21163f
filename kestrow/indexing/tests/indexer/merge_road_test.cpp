// The road of a merge through the index writer: merges the policy proposes after commits, merges
// asked for (every document keeps what the index knows of it), garbage collection of the
// merged-away segments and dropping the writer while merges run. The updater's side of merges
// (deletes during a merge, requests that cannot start, a kill mid-merge) is in
// segment_updater_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>

#include "index_writer_support.h"
#include "indexer/segment_test_support.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/core/searcher.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow/segment/index/segment.h"

namespace kestrow::indexing::indexer {
namespace {

using documents::schema::IndexRecordOption;
using documents::schema::Term;
using kestrow::testing::Bytes;
using testing::stored_u64s;
using testing::wait_for_threads;

constexpr size_t kRoadBudget = 15'000'000;

// Everything an index holds about one alive document, independent of where it sits.
struct DocProfile {
  documents::schema::KestrowDocument stored;
  std::map<std::pair<uint32_t, Bytes>, std::pair<uint32_t, std::vector<uint32_t>>> postings;
  std::map<uint32_t, uint8_t> norms;
  std::map<std::string, std::vector<uint64_t>> fast;
  friend bool operator==(const DocProfile&, const DocProfile&) = default;
};

class MergeRoadTest : public ::testing::Test {
 protected:
  MergeRoadTest()
      : f_(kestrow::testing::merge_schema()),
        index_(kestrow::testing::make_index(dir_, f_.schema())) {}

  IndexWriter make_writer(size_t threads = 1) {
    auto lock = index_.acquire_writer_lock();
    EXPECT_TRUE(lock) << lock.error().to_string();
    auto writer = IndexWriter::create(index_, threads, kRoadBudget, std::move(*lock));
    EXPECT_TRUE(writer) << writer.error().to_string();
    return std::move(*writer);
  }
  documents::schema::KestrowDocument doc(uint64_t key, const std::string& body,
                                         const std::string& tag = "") const {
    documents::schema::KestrowDocument d;
    d.add_text(f_.body, body);
    if (!tag.empty()) d.add_text(f_.tag, tag);
    d.add_u64(f_.key, key);
    return d;
  }
  // A fresh handle on the folder, as another program would open it.
  handle::index::Index reopened() const {
    auto index = handle::index::Index::open(dir_.box_clone());
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
  }
  segment::index::IndexMeta committed_meta() const {
    auto meta = reopened().load_metas();
    EXPECT_TRUE(meta) << meta.error().to_string();
    return std::move(*meta);
  }
  std::vector<uint32_t> committed_max_docs() const {
    std::vector<uint32_t> out;
    for (const auto& s : committed_meta().segments) out.push_back(s.max_doc());
    return out;
  }
  std::vector<segment::index::SegmentId> committed_ids() const {
    std::vector<segment::index::SegmentId> out;
    for (const auto& s : committed_meta().segments) out.push_back(s.id());
    return out;
  }
  // The files of the committed segments that exist, and meta.json.
  std::set<std::filesystem::path> living_files() const {
    std::set<std::filesystem::path> out{"meta.json"};
    for (const auto& s : committed_meta().segments)
      for (const auto& file : s.list_files())
        if (*dir_.exists(file)) out.insert(file);
    return out;
  }
  std::set<std::filesystem::path> managed_files() const {
    return reopened().directory().list_managed_files();
  }

  // Per key: what the committed segments hold of that document.
  std::map<uint64_t, DocProfile> profiles() const {
    std::map<uint64_t, DocProfile> out;
    const handle::index::Index index = reopened();
    for (const auto& meta : committed_meta().segments) {
      const segment::index::SegmentReader reader = kestrow::testing::open_reader(index, meta);
      const kestrow::testing::SegmentDump dump =
          kestrow::testing::dump_segment(reader, kestrow::testing::kFastColumns);
      std::vector<DocProfile> docs(dump.max_doc);
      for (uint32_t d = 0; d < dump.max_doc; ++d) {
        docs[d].stored = dump.stored[d];
        for (const auto& [column, values] : dump.fast) docs[d].fast[column] = values[d];
      }
      for (const auto& [field, norms] : dump.norms)
        for (uint32_t d = 0; d < dump.max_doc; ++d) docs[d].norms[field] = norms[d];
      for (const auto& [field, field_dump] : dump.fields)
        for (const auto& [term, term_dump] : field_dump.terms)
          for (const auto& p : term_dump.postings)
            docs[p.doc].postings[{field, term}] = {p.term_freq, p.positions};
      for (uint32_t d = 0; d < dump.max_doc; ++d) {
        if (reader.is_deleted(d)) continue;
        const documents::schema::OwnedValue* key = docs[d].stored.get_first(f_.key);
        EXPECT_TRUE(key && key->as_u64());
        EXPECT_TRUE(out.emplace(*key->as_u64(), std::move(docs[d])).second) << "key twice";
      }
    }
    return out;
  }

  // (key, score) of every hit of the query over the committed index, ordered by key.
  std::vector<std::pair<uint64_t, float>> hits(const search::query::Query& query) const {
    const handle::index::Index index = reopened();
    auto reader =
        index.reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
    EXPECT_TRUE(reader) << reader.error().to_string();
    const search::core::Searcher searcher = reader->searcher();
    auto top = searcher.search(query, search::collector::TopDocs::with_limit(10'000));
    EXPECT_TRUE(top) << top.error().to_string();
    std::vector<std::pair<uint64_t, float>> out;
    for (const auto& [score, address] : *top) {
      auto stored = searcher.doc(address);
      EXPECT_TRUE(stored);
      out.emplace_back(*stored->get_first(f_.key)->as_u64(), score);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Term body_term(std::string_view word) const { return Term::from_field_text(f_.body, word); }

  files::directory::RamDirectory dir_;
  kestrow::testing::MergeFields f_;
  handle::index::Index index_;
};

TEST_F(MergeRoadTest, EightCommittedSegmentsAreMergedByTheDefaultPolicy) {
  IndexWriter writer = make_writer();
  for (uint64_t key = 0; key < 8; ++key) {
    ASSERT_TRUE(writer.add_document(doc(key, "lecture " + std::to_string(key))));
    ASSERT_TRUE(writer.commit());
    writer.segment_updater().wait_merging_threads();
    if (key < 7) {
      // One segment per commit; seven of one level are not enough.
      EXPECT_EQ(committed_max_docs().size(), key + 1);
    }
  }
  // The eighth commit proposed the level of eight; the merged segment replaced them in meta.json.
  EXPECT_EQ(committed_max_docs(), (std::vector<uint32_t>{8}));
  EXPECT_EQ(stored_u64s(reopened(), f_.key), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(managed_files(), living_files());

  // The writer goes on from the merged segment.
  ASSERT_TRUE(writer.add_document(doc(8, "lecture 8")));
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(committed_max_docs(), (std::vector<uint32_t>{8, 1}));
}

TEST_F(MergeRoadTest, AnExplicitMergeKeepsEveryDocumentAndItsIndexData) {
  kestrow::testing::Corpus corpus(f_, 7);
  {
    IndexWriter writer = make_writer();
    uint64_t key = 0;
    for (int segment = 0; segment < 3; ++segment) {
      for (int i = 0; i < 150; ++i, ++key) ASSERT_TRUE(writer.add_document(corpus.next(key)));
      ASSERT_TRUE(writer.commit());
    }
    std::move(writer).wait_merging_threads();
  }
  ASSERT_EQ(committed_max_docs(), (std::vector<uint32_t>{150, 150, 150}));
  const std::map<uint64_t, DocProfile> before = profiles();
  ASSERT_EQ(before.size(), 450u);
  const search::query::TermQuery ant(body_term("ant"), IndexRecordOption::WithFreqs);
  const search::query::TermQuery tag_bee(Term::from_field_text(f_.tag, "bee"),
                                         IndexRecordOption::WithFreqs);
  const search::query::PhraseQuery phrase({{0, body_term("cat")}, {1, body_term("dog")}});
  const auto ant_before = hits(ant), tag_before = hits(tag_bee), phrase_before = hits(phrase);
  ASSERT_FALSE(phrase_before.empty());

  IndexWriter writer = make_writer();
  auto merged = writer.merge(committed_ids()).wait();
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 450u);
  const segment::index::SegmentId merged_id = (*merged)->id();
  merged->reset();

  EXPECT_EQ(committed_ids(), (std::vector<segment::index::SegmentId>{merged_id}));
  EXPECT_EQ(profiles(), before);
  EXPECT_EQ(hits(ant), ant_before);
  EXPECT_EQ(hits(tag_bee), tag_before);
  EXPECT_EQ(hits(phrase), phrase_before);
  // The end of the merge collected the sources' files.
  EXPECT_EQ(managed_files(), living_files());
}

TEST_F(MergeRoadTest, DroppingTheWriterWhileMergesRunEndsEveryThread) {
  {
    IndexWriter writer = make_writer(2);
    for (uint64_t key = 0; key < 16; ++key) {
      ASSERT_TRUE(writer.add_document(doc(key, "lecture")));
      ASSERT_TRUE(writer.commit());
    }
    // The last commits proposed merges; the writer goes while they may still run.
  }
  for (const char* name :
       {"segment_updater", "merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"})
    EXPECT_TRUE(wait_for_threads(name, 0)) << name;
  // Whatever the merges got to, meta.json names every committed document exactly once.
  std::vector<uint64_t> expected(16);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(stored_u64s(reopened(), f_.key), expected);
  EXPECT_TRUE(index_.acquire_writer_lock());
}

}  // namespace
}  // namespace kestrow::indexing::indexer
