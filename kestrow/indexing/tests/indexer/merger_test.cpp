/*
 * Exercises IndexMerger on small in-memory indexes: sources are written, some of their documents
 * deleted, the segments merged into a new one, and the result read back as a dump. The broadest
 * test compares that dump with a single segment indexed from the surviving documents; the others
 * fix one rule each, such as the choice of document order, the layout of store blocks, the size
 * limit, damage and cancelling. Deletions must be applied before the merger is opened, because
 * they produce a new meta and the merger works on the segments built from the metas it is given.
 */
#include "kestrow/indexing/indexer/merger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "indexer/segment_test_support.h"
#include "kestrow/indexing/indexer/segment_serializer.h"
#include "kestrow/segment/index/segment.h"
#include "support/segment_writing.h"

namespace kestrow::testing {
namespace {

using documents::schema::Field;
using documents::schema::FieldEntry;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;
using documents::schema::OwnedValue;
using indexing::indexer::DocIdMappingKind;
using indexing::indexer::IndexMerger;

// Runs a whole merge the way most tests need it: open the merger over the segments of the metas,
// write into a new segment of the same index, and return that segment's meta. Failures are thrown
// because gtest's ASSERT macros only work in functions that return void.
WrittenSegment merge(const handle::index::Index& index,
                     const std::vector<segment::index::SegmentMeta>& metas) {
  std::vector<segment::index::Segment> segments;
  for (const auto& meta : metas) segments.push_back(index.segment(meta));
  auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
  if (!merger) throw std::runtime_error("open merger: " + merger.error().to_string());
  const segment::index::Segment target = index.new_segment();
  auto serializer = indexing::indexer::SegmentSerializer::for_segment(target, true);
  if (!serializer) throw std::runtime_error("serializer: " + serializer.error().to_string());
  // Both the merger and the serializer are moved into the write, so neither can be used again;
  // another merge needs a new pair.
  auto max_doc = std::move(*merger).write(std::move(*serializer));
  if (!max_doc) throw std::runtime_error("merge: " + max_doc.error().to_string());
  // The document count is known only once the write has returned it, so the meta is completed
  // here. Readers opened from the returned meta depend on this count.
  segment::index::SegmentMeta meta = target.meta().with_max_doc(*max_doc);
  meta.untrack_temp_docstore();
  return {std::move(meta), {}};
}

// Without a key the document has no value at all in that field, which is different from a key of
// 0. The sorting tests rely on the difference. The default body gives each document the one term
// "x".
documents::schema::KestrowDocument keyed_doc(const MergeFields& f, std::optional<uint64_t> key,
                                             std::string_view body = "x") {
  documents::schema::KestrowDocument doc;
  doc.add_text(f.body, body);
  if (key) doc.add_u64(f.key, *key);
  return doc;
}

// One mode of the comparison below. An empty sort leaves the index unsorted, so merged documents
// follow the order of the sources; with_deletes removes documents from the first and third
// segments only.
struct PropertyCase {
  const char* name;
  std::optional<segment::index::Order> sort;
  bool with_deletes;
};

class MergeEqualsSingleSegment : public ::testing::TestWithParam<PropertyCase> {};

// Merging segments gives what indexing their surviving documents into one segment gives: the same
// terms with the same doc freqs, postings bytes, frequencies and positions, the same norms, stored
// documents and fast values.
TEST_P(MergeEqualsSingleSegment, OverRandomDocumentsAndDeletes) {
  const PropertyCase& c = GetParam();
  const MergeFields f = merge_schema();
  segment::index::IndexSettings settings;
  settings.docstore_blocksize = 256;  // many store blocks: undeleted stores are stacked
  if (c.sort) settings.sort_by_field = segment::index::IndexSortByField{"key", *c.sort};

  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    files::directory::RamDirectory dir;
    const handle::index::Index index = make_index(dir, f.schema(), settings);
    // Corpus and shuffle both take their seed from the loop, so a failing seed named by the trace
    // gives the same documents again.
    Corpus corpus(f, seed);
    // Keys interleave across segments, so a sorted index needs the sorted mapping.
    std::vector<uint64_t> keys(3 * 150);
    // Keys are distinct (1, 4, 7, up to 1348), so a sorted index has exactly one right order.
    // Equal keys would let the merged and the single segment differ merely in how they break ties.
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = i * 3 + 1;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));

    std::vector<segment::index::SegmentMeta> metas;
    std::vector<documents::schema::KestrowDocument> survivors;
    size_t next_key = 0;
    for (size_t segment = 0; segment < 3; ++segment) {
      std::vector<documents::schema::KestrowDocument> docs;
      // Three segments of at most 150 documents use no more than the 450 keys prepared above.
      const int count = corpus.pick(60, 150);
      for (int i = 0; i < count; ++i) docs.push_back(corpus.next(keys[next_key++]));
      segment::index::SegmentMeta meta = write_documents(index, docs).meta;
      // The writer of a sorted index reorders; read the documents back in segment order.
      const SegmentDump written = dump_segment(open_reader(index, meta));
      std::vector<uint32_t> deleted;
      // The middle segment keeps all its documents, so the merge meets sources with and without
      // deletes together.
      if (c.with_deletes && segment != 1) {
        // Walking the ids upwards leaves the deleted list ascending, which the binary search below
        // requires.
        for (uint32_t d = 0; d < written.max_doc; ++d) {
          if (corpus.pick(0, 4) == 0) deleted.push_back(d);
        }
      }
      for (uint32_t d = 0; d < written.max_doc; ++d) {
        if (!std::binary_search(deleted.begin(), deleted.end(), d)) {
          // Survivors are collected segment by segment in id order. In an unsorted index that is
          // the very order a merge must produce, so indexing them again gives comparable document
          // ids; in a sorted index the writer orders them by key.
          survivors.push_back(written.stored[d]);
        }
      }
      // The returned meta replaces the old one. Passing the earlier meta to the merge would bring
      // the deleted documents back, and the survivors would no longer match.
      if (!deleted.empty()) meta = delete_documents(index, meta, deleted, 7);
      metas.push_back(meta);
    }

    std::vector<segment::index::SegmentReader> sources;
    // These readers serve only the token estimates further down, which need the totals and the
    // alive counts of each source.
    for (const auto& meta : metas) sources.push_back(open_reader(index, meta));
    const WrittenSegment merged = merge(index, metas);
    EXPECT_EQ(merged.meta.max_doc(), survivors.size());

    files::directory::RamDirectory single_dir;
    const handle::index::Index single_index = make_index(single_dir, f.schema(), settings);
    const WrittenSegment single = write_documents(single_index, survivors);

    SegmentDump got = dump_segment(open_reader(index, merged.meta), kFastColumns);
    SegmentDump want = dump_segment(open_reader(single_index, single.meta), kFastColumns);

    // Fields without norms estimate their token count from the share of alive documents.
    for (Field field : {f.tag, f.attrs}) {
      uint64_t estimate = 0;
      for (const auto& source : sources) {
        const uint64_t total = (*source.inverted_index(field))->total_num_tokens();
        // A source with deletes contributes its total scaled by alive over all documents and cut
        // to a whole number: 3 alive of 4 with 10 tokens gives 7.5, counted as 7. The cut happens
        // per source, before adding, so rounding once over the sum could give another number.
        estimate += source.has_deletes()
                        ? static_cast<uint64_t>(static_cast<double>(source.num_docs()) /
                                                source.max_doc() * static_cast<double>(total))
                        : total;
      }
      EXPECT_EQ(got.fields[field.field_id()].total_num_tokens, estimate);
      // Without deletes nothing is estimated: the sum of the totals is the true count and must
      // equal that of the single segment.
      if (!c.with_deletes) {
        EXPECT_EQ(estimate, want.fields[field.field_id()].total_num_tokens);
      }
      // The estimate may differ from the exact count after deletes. Both sides are cleared once
      // checked, so the general comparison below still holds for these fields while it compares
      // the real totals of the others.
      got.fields[field.field_id()].total_num_tokens = 0;
      want.fields[field.field_id()].total_num_tokens = 0;
    }
    EXPECT_EQ(got.max_doc, want.max_doc);
    for (const auto& [field, want_field] : want.fields) {
      SCOPED_TRACE(f.schema().get_field_name(Field(field)));
      const FieldDump& got_field = got.fields[field];
      EXPECT_EQ(got_field.total_num_tokens, want_field.total_num_tokens);
      // Equal sizes plus finding each wanted term on the merged side prove that the term sets are
      // the same. The lookup alone would miss a surplus term, for example one whose documents were
      // all deleted.
      ASSERT_EQ(got_field.terms.size(), want_field.terms.size());
      for (const auto& [key, term] : want_field.terms) {
        auto it = got_field.terms.find(key);
        ASSERT_NE(it, got_field.terms.end()) << std::string(key.begin(), key.end());
        EXPECT_EQ(it->second, term) << std::string(key.begin(), key.end());
      }
    }
    EXPECT_EQ(got.norms, want.norms);
    EXPECT_EQ(got.stored, want.stored);
    EXPECT_EQ(got.fast, want.fast);
  }
}

// The four modes cover an unsorted index without and with deletes, and a sorted one in both
// directions. Only the first meets both conditions for stacking stores, no deletes and no
// reordering.
INSTANTIATE_TEST_SUITE_P(
    Modes, MergeEqualsSingleSegment,
    ::testing::Values(PropertyCase{"stacked", std::nullopt, false},
                      PropertyCase{"concatenated_with_deletes", std::nullopt, true},
                      PropertyCase{"sorted_asc", segment::index::Order::Asc, true},
                      PropertyCase{"sorted_desc", segment::index::Order::Desc, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeLimits, TheMergedSegmentHoldsFewerThanTwoToTheThirtyOneDocuments) {
  // The largest count accepted is 2^31 - 1; 2^31 itself is already refused, although the message
  // names that same number as the limit.
  EXPECT_TRUE(indexing::indexer::check_merged_max_doc(2'147'483'647));
  auto refused = indexing::indexer::check_merged_max_doc(2'147'483'648);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "An invalid argument was passed: 'The segment resulting from this merge would have "
            "2147483648 docs,which exceeds the limit 2147483648.'");
}

TEST(MergeDeletes, FullyDeletedSegmentsAreSkippedAndDeletedTermsDisappear) {
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  const handle::index::Index index = make_index(dir, f.schema());
  segment::index::SegmentMeta a =
      write_documents(index, {keyed_doc(f, 1, "gone"), keyed_doc(f, 2, "shared x")}).meta;
  // Deleting document 0 of the first segment leaves "shared x" (key 2) as its only one. The third
  // segment loses its single document and so has nothing to give.
  a = delete_documents(index, a, {0}, 3);
  const segment::index::SegmentMeta b = write_documents(index, {keyed_doc(f, 3, "shared")}).meta;
  segment::index::SegmentMeta c = write_documents(index, {keyed_doc(f, 4, "only here")}).meta;
  c = delete_documents(index, c, {0}, 3);

  std::vector<segment::index::Segment> segments = {index.segment(a), index.segment(b),
                                                   index.segment(c)};
  // This merger is opened only to look at its state: two readers remain of three segments, with
  // one alive document each. The merge below opens its own.
  auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
  ASSERT_TRUE(merger);
  EXPECT_EQ(merger->readers().size(), 2u);
  EXPECT_EQ(merger->max_doc(), 2u);

  const segment::index::SegmentReader merged = open_reader(index, merge(index, {a, b, c}).meta);
  EXPECT_TRUE(postings_of(merged, f.body, key_of("gone")).empty());
  EXPECT_TRUE(postings_of(merged, f.body, key_of("only")).empty());
  // Ids are renumbered without gaps: key 2, formerly document 1 of the first segment, becomes 0,
  // and key 3 becomes 1. Each posting lists document, frequency and positions, and "shared" is the
  // first word of both.
  EXPECT_EQ(postings_of(merged, f.body, key_of("shared")),
            (std::vector<Posting>{{0, 1, {0}}, {1, 1, {0}}}));
  const SegmentDump dump = dump_segment(merged, {"key"});
  std::vector<Bytes> body_terms;
  for (const auto& [key, term] : dump.fields.at(f.body.field_id()).terms) body_terms.push_back(key);
  // The dictionary itself must be free of terms that occur only in deleted documents; empty
  // postings alone would not show that.
  EXPECT_EQ(body_terms, (std::vector<Bytes>{key_of("shared"), key_of("x")}));
  EXPECT_EQ(dump.fast.at("key"), (std::vector<std::vector<uint64_t>>{{2}, {3}}));
}

TEST(MergeDeletes, SegmentsWithoutAliveDocumentsMergeIntoAnEmptySegment) {
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  const handle::index::Index index = make_index(dir, f.schema());
  segment::index::SegmentMeta a = write_documents(index, {keyed_doc(f, 1), keyed_doc(f, 2)}).meta;
  // With both documents deleted no source is left to read, yet the merge must still write a
  // segment that can be opened, with zero documents and no terms, rather than fail.
  a = delete_documents(index, a, {0, 1}, 3);
  const WrittenSegment merged = merge(index, {a});
  EXPECT_EQ(merged.meta.max_doc(), 0u);
  const SegmentDump dump = dump_segment(open_reader(index, merged.meta), {"key"});
  EXPECT_EQ(dump.max_doc, 0u);
  for (const auto& [field, field_dump] : dump.fields) EXPECT_TRUE(field_dump.terms.empty());
}

// A skip entry that announces a block's last document wrongly ends the term where the block is
// decoded; a merge reading those postings stops with DataCorruption instead of writing a term whose
// postings hold fewer documents than it counts (its sources, and their documents, stay).
TEST(MergeDamage, PostingsEndingBeforeTheirCountStopTheMerge) {
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  const handle::index::Index index = make_index(dir, f.schema());
  std::vector<documents::schema::KestrowDocument> docs;
  // 300 documents holding "x" make two full blocks of 128 and a rest of 44. Only the full blocks
  // have skip entries, ending at documents 127 and 255.
  for (uint64_t key = 0; key < 300; ++key) docs.push_back(keyed_doc(f, key));
  const segment::index::SegmentMeta a = write_documents(index, docs).meta;
  const segment::index::SegmentMeta b = write_documents(index, {keyed_doc(f, 300)}).meta;

  // Term "x" of `body` (the first section of the postings file, after its 8-byte token count): a
  // one-byte skip length (two 12-byte entries), then the entries; the second one's last doc is
  // 255.
  auto info = (*open_reader(index, a).inverted_index(f.body))
                  ->get_term_info(documents::schema::Term::from_field_text(f.body, "x"));
  ASSERT_TRUE(info && *info);
  auto idx = index.segment(a).open_read(segment::index::SegmentFileKind::Idx);
  ASSERT_TRUE(idx);
  Bytes bytes = idx->read_bytes()->to_vector();
  const size_t at = 8 + (*info)->postings_range.start;
  // The layout is checked before anything is changed: 24 is the length of the two entries, and the
  // high bit marks the last byte of the variable-length number. If the format changes, the test
  // stops here instead of damaging some other byte.
  ASSERT_EQ(bytes[at], 0x80 | 24);
  uint32_t last;
  // The offset skips the length byte and the first 12-byte entry. The copy goes through memcpy
  // because the four bytes need not be aligned for a uint32_t.
  std::memcpy(&last, &bytes[at + 1 + 12], 4);
  ASSERT_EQ(last, 255u);
  // The entry now announces 260 while the block still ends at 255, so the two disagree once the
  // block is decoded.
  last += 5;
  std::memcpy(&bytes[at + 1 + 12], &last, 4);
  ASSERT_TRUE(kestrow::testing::replace_segment_file(index, a, segment::index::SegmentFileKind::Idx,
                                                     bytes));
  // A plain read reports no error; it just returns the 128 documents of the first block. The
  // merger therefore has to compare what it read with the term's count.
  EXPECT_EQ(postings_of(open_reader(index, a), f.body, key_of("x")).size(), 128u)
      << "the term ends where its second block fails its entry";

  std::vector<segment::index::Segment> segments = {index.segment(a), index.segment(b)};
  auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
  ASSERT_TRUE(merger);
  auto serializer = indexing::indexer::SegmentSerializer::for_segment(index.new_segment(), true);
  ASSERT_TRUE(serializer);
  auto merged = std::move(*merger).write(std::move(*serializer));
  // 128 documents from the damaged source and one from the other make the 129 read, against 300 +
  // 1 = 301 counted by the two dictionaries.
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), KestrowError::Kind::DataCorruption);
  EXPECT_EQ(merged.error().data_corruption()->comment,
            "the postings of a term of field 0 hold 129 of its 301 documents");
}

// A merge asked to stop at any of its checks ends with the cancel error; one never asked runs to
// its end and was asked at least once per phase.
TEST(MergeCancel, StopsAtEveryCheckItIsAskedAt) {
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  const handle::index::Index index = make_index(dir, f.schema());
  Corpus corpus(f, 3);
  std::vector<segment::index::SegmentMeta> metas;
  for (uint64_t s = 0; s < 2; ++s) {
    std::vector<documents::schema::KestrowDocument> docs;
    for (uint64_t i = 0; i < 50; ++i) docs.push_back(corpus.next(s * 50 + i));
    metas.push_back(write_documents(index, docs).meta);
  }
  std::vector<segment::index::Segment> segments;
  for (const auto& meta : metas) segments.push_back(index.segment(meta));
  // Each call opens a new merger and a new target segment, since a write uses up its merger. The
  // check has to be set before the write starts. Errors of opening and of writing come back
  // through the same Result.
  auto run = [&](std::function<bool()> cancelled) -> Result<uint32_t> {
    auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
    if (!merger) return std::unexpected(merger.error());
    merger->set_cancel_check(std::move(cancelled));
    auto serializer = indexing::indexer::SegmentSerializer::for_segment(index.new_segment(), true);
    if (!serializer) return std::unexpected(serializer.error());
    return std::move(*merger).write(std::move(*serializer));
  };
  size_t checks = 0;
  // This run never cancels and only counts the checks. The loop below relies on a repeated merge
  // of the same segments asking the same number of times.
  auto whole = run([&] {
    ++checks;
    return false;
  });
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, 100u);
  ASSERT_GE(checks, 4u);
  for (size_t stop_at = 1; stop_at <= checks; ++stop_at) {
    size_t asked = 0;
    // Answers yes at exactly one check: with stop_at 3 the answers are no, no, yes. The count
    // compared afterwards shows that the merge did not ask again once it was told to stop.
    auto stopped = run([&] { return ++asked == stop_at; });
    ASSERT_FALSE(stopped) << stop_at;
    EXPECT_EQ(stopped.error().to_string(), "System error.'The merge was cancelled.'") << stop_at;
    EXPECT_EQ(asked, stop_at);
  }
}

// Each inner list is one segment as handed to the writer, not necessarily sorted; the writer puts
// it in order first. An empty optional stands for a document without a value, both in the input
// and in merged_keys.
struct SortCase {
  const char* name;
  segment::index::Order order;
  std::vector<std::vector<std::optional<uint64_t>>> segments;  // sort key per document
  DocIdMappingKind kind;
  std::vector<std::optional<uint64_t>> merged_keys;
};

class MergeSortedIndex : public ::testing::TestWithParam<SortCase> {};

// The merged order: concatenated when the segments' valued ranges follow one another (segments
// reordered by their least value), else interleaved by value with no value counting as 0.
TEST_P(MergeSortedIndex, ChoosesTheMappingAndOrdersTheDocuments) {
  const SortCase& c = GetParam();
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  segment::index::IndexSettings settings;
  settings.sort_by_field = segment::index::IndexSortByField{"key", c.order};
  const handle::index::Index index = make_index(dir, f.schema(), settings);
  std::vector<segment::index::SegmentMeta> metas;
  for (const auto& keys : c.segments) {
    std::vector<documents::schema::KestrowDocument> docs;
    for (const auto& key : keys) docs.push_back(keyed_doc(f, key));
    metas.push_back(write_documents(index, docs).meta);
  }
  std::vector<segment::index::Segment> segments;
  for (const auto& meta : metas) segments.push_back(index.segment(meta));
  auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
  ASSERT_TRUE(merger) << merger.error().to_string();
  // The mapping is asked of a merger that is never written, so the choice can be checked apart
  // from its effect. The merge below decides again for itself and must arrive at the matching
  // order.
  auto mapping = merger->get_doc_id_mapping();
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->kind(), c.kind);

  const SegmentDump dump = dump_segment(open_reader(index, merge(index, metas).meta), {"key"});
  std::vector<std::optional<uint64_t>> keys;
  for (const auto& values : dump.fast.at("key")) {
    // A document without a value has an empty list in the dump. Keeping it as an empty optional
    // stops it from passing for a stored 0.
    keys.push_back(values.empty() ? std::nullopt : std::optional<uint64_t>(values[0]));
  }
  EXPECT_EQ(keys, c.merged_keys);
  // Every component follows the same order: the stored key matches the fast one.
  for (size_t d = 0; d < keys.size(); ++d) {
    const OwnedValue* stored = dump.stored[d].get_first(f.key);
    EXPECT_EQ(stored ? std::optional<uint64_t>(*stored->as_u64()) : std::nullopt, keys[d]);
  }
}

using K = std::optional<uint64_t>;
constexpr std::nullopt_t kNone = std::nullopt;
INSTANTIATE_TEST_SUITE_P(Cases, MergeSortedIndex,
                         ::testing::Values(SortCase{"touching_ranges",
                                                    segment::index::Order::Asc,
                                                    {{1, 2}, {2, 3}},
                                                    DocIdMappingKind::Concatenated,
                                                    {1, 2, 2, 3}},
                                           SortCase{"ranges_given_out_of_order",
                                                    segment::index::Order::Asc,
                                                    {{3, 4}, {1, 2}},
                                                    DocIdMappingKind::Concatenated,
                                                    {1, 2, 3, 4}},
                                           SortCase{"overlapping",
                                                    segment::index::Order::Asc,
                                                    {{1, 5}, {2, 3}},
                                                    DocIdMappingKind::SortedByField,
                                                    {1, 2, 3, 5}},
                                           SortCase{"one_segment",
                                                    segment::index::Order::Desc,
                                                    {{5, 1, 3}},
                                                    DocIdMappingKind::Concatenated,
                                                    {5, 3, 1}},
                                           SortCase{"desc_touching",
                                                    segment::index::Order::Desc,
                                                    {{1, 2}, {3, 2}},
                                                    DocIdMappingKind::Concatenated,
                                                    {3, 2, 2, 1}},
                                           SortCase{"missing_values_leave_ranges_disjoint",
                                                    segment::index::Order::Asc,
                                                    {{kNone, 1, 2}, {3, kNone}},
                                                    DocIdMappingKind::Concatenated,
                                                    {kNone, 1, 2, kNone, 3}},
                                           SortCase{"missing_values_first_ascending",
                                                    segment::index::Order::Asc,
                                                    {{4, 1}, {kNone, 2}},
                                                    DocIdMappingKind::SortedByField,
                                                    {kNone, 1, 2, 4}},
                                           SortCase{"missing_values_last_descending",
                                                    segment::index::Order::Desc,
                                                    {{4, 1}, {kNone, 2}},
                                                    DocIdMappingKind::SortedByField,
                                                    {4, 2, 1, kNone}},
                                           SortCase{"three_segments_interleaved",
                                                    segment::index::Order::Desc,
                                                    {{9, 1}, {8, 2}, {5, 5}},
                                                    DocIdMappingKind::SortedByField,
                                                    {9, 8, 5, 5, 2, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MergeSortedIndex, ASortFieldTheSegmentsCannotSortByFailsTheOpening) {
  // The segments' schema has "key" stored only, not fast.
  documents::schema::SchemaBuilder b;
  const Field body =
      b.add_text_field("body", documents::schema::TextOptions{} | documents::schema::STORED);
  b.add_field(FieldEntry::new_u64("key", documents::schema::NumericOptions{.stored = true}));
  files::directory::RamDirectory dir;
  // The index itself is unsorted, so writing to it succeeds. The sort setting is handed only to
  // the merger, which makes opening the merger the step that fails.
  const handle::index::Index index = make_index(dir, std::move(b).build());
  documents::schema::KestrowDocument doc;
  doc.add_text(body, "a");
  const segment::index::SegmentMeta meta = write_documents(index, {doc}).meta;

  segment::index::IndexSettings sorted;
  for (const auto& [field_name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"key",
            "An invalid argument was passed: 'Field \"key\" is not configured as fast field'"},
           {"nope", "The field does not exist: 'nope'"}}) {
    sorted.sort_by_field = segment::index::IndexSortByField{field_name, segment::index::Order::Asc};
    std::vector<segment::index::Segment> segments = {index.segment(meta)};
    auto merger = IndexMerger::open(index.schema(), sorted, segments);
    ASSERT_FALSE(merger);
    EXPECT_EQ(merger.error().to_string(), expected);
  }
}

// merged_blocks lists the document range of each store block, first id included and end excluded,
// in ids of the merged segment. deleted_in_first holds ids within the first source; the other
// sources have no deletes.
struct StackCase {
  const char* name;
  std::vector<uint32_t> docs_per_segment;
  std::vector<uint32_t> deleted_in_first;
  std::vector<std::pair<uint32_t, uint32_t>> merged_blocks;
};

class MergeStores : public ::testing::TestWithParam<StackCase> {};

// Two documents fill a store block. A segment of 11 documents has 6 blocks, the last one holding
// one document: stacked, that block stays as it is; recompressed, its document shares a block
// with the next segment's first.
TEST_P(MergeStores, StacksUndeletedStoresOfSixBlocksAndRecompressesTheRest) {
  const StackCase& c = GetParam();
  const MergeFields f = merge_schema();
  files::directory::RamDirectory dir;
  segment::index::IndexSettings settings;
  settings.docstore_blocksize = 64;
  const handle::index::Index index = make_index(dir, f.schema(), settings);
  std::vector<segment::index::SegmentMeta> metas;
  uint64_t key = 0;
  for (uint32_t count : c.docs_per_segment) {
    std::vector<documents::schema::KestrowDocument> docs;
    // Keys count on across segments, so a key equals the document's position in the whole input.
    // The equal bodies keep the documents close in size, which the fixed number per block depends
    // on.
    for (uint32_t i = 0; i < count; ++i) docs.push_back(keyed_doc(f, key++, "seventeen letters"));
    metas.push_back(write_documents(index, docs).meta);
  }
  // Confirms the premise of two documents per block, rounding up: 11 documents need 6 blocks and 9
  // need 5. If the stored size of a document changed, this would fail before the harder comparison
  // below.
  ASSERT_EQ(store_blocks(open_reader(index, metas[0])).size(), (c.docs_per_segment[0] + 1) / 2);
  if (!c.deleted_in_first.empty()) {
    metas[0] = delete_documents(index, metas[0], c.deleted_in_first, 2);
  }
  const segment::index::SegmentReader merged = open_reader(index, merge(index, metas).meta);
  EXPECT_EQ(store_blocks(merged), c.merged_blocks);
  // Whatever the road, the documents are the alive ones in order.
  const SegmentDump dump = dump_segment(merged, {"key"});
  std::vector<uint64_t> keys;
  for (const auto& doc : dump.stored) keys.push_back(*doc.get_first(f.key)->as_u64());
  std::vector<uint64_t> expected;
  uint64_t k = 0;
  for (size_t s = 0; s < c.docs_per_segment.size(); ++s) {
    // k moves on for deleted documents too, because the continue still runs the loop's increment.
    // For 11 and 9 documents with 3 deleted, the keys expected are 0, 1, 2 and then 4 to 19.
    for (uint32_t d = 0; d < c.docs_per_segment[s]; ++d, ++k) {
      if (s == 0 && std::count(c.deleted_in_first.begin(), c.deleted_in_first.end(), d)) continue;
      expected.push_back(k);
    }
  }
  EXPECT_EQ(keys, expected);
}

// Splits the range into blocks of two, cutting the last one at the end: 0 to 11 gives (0,2) up to
// (8,10) and then (10,11).
std::vector<std::pair<uint32_t, uint32_t>> pairs_of_two(uint32_t from, uint32_t to) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t d = from; d < to; d += 2) out.emplace_back(d, std::min(d + 2, to));
  return out;
}
std::vector<std::pair<uint32_t, uint32_t>> concat(
    std::vector<std::pair<uint32_t, uint32_t>> a,
    const std::vector<std::pair<uint32_t, uint32_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Concatenated pairs show a half-filled block kept at the seam, such as (10,11) before (11,13).
// With 9 and 9 documents the seam disappears and documents 8 and 9 share a block. In the third
// case 12 documents less one are recompressed to 11, and that open block must be closed before the
// second store is stacked behind it. In the last, 10 alive and 9 more give 19, so only the final
// block holds one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeStores,
    ::testing::Values(StackCase{"six_blocks_each_stacked",
                                {11, 11},
                                {},
                                concat(pairs_of_two(0, 11), pairs_of_two(11, 22))},
                      StackCase{"five_blocks_recompressed", {9, 9}, {}, pairs_of_two(0, 18)},
                      StackCase{"deletes_recompress_first",
                                {12, 11},
                                {0},
                                concat(pairs_of_two(0, 11), pairs_of_two(11, 22))},
                      StackCase{"deletes_then_recompressed", {11, 9}, {3}, pairs_of_two(0, 19)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrow::testing
