// Segment readers and inverted index readers over real segments written by the shared fixture.
#include "kestrow/segment/index/segment_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/formats/termdict/term_dictionary.h"
#include "kestrow_common/logging.h"
#include "support/segment_fixture.h"

namespace kestrow::segment::index {
using handle::index::Index;
namespace {

using documents::schema::IndexRecordOption;
using documents::schema::KestrowDocument;
using kestrow::testing::SegmentContent;

// The helpers build on write(), index_ and fields_ from the base fixture: a test writes a segment,
// gets its SegmentMeta, and opens a reader from that meta. The expected numbers in the tests
// follow from the pattern that docs() produces.
class SegmentReaderTest : public kestrow::testing::RamIndexTest {
 protected:
  // Documents i = 0 .. n-1: body "lecture {i % 3 == 0 ? wave : field} notes", tag "t{i % 2}",
  // page i, note and count stored only.
  std::vector<KestrowDocument> docs(uint32_t n) const {
    std::vector<KestrowDocument> out;
    for (uint32_t i = 0; i < n; ++i) {
      KestrowDocument d;
      // Each body has three tokens, so n documents give 3n tokens: 18 for six, 60 for twenty.
      // "wave" stands at position 1 of documents 0, 3, 6 and so on, and "lecture" occurs in every
      // document.
      d.add_text(fields_.body, i % 3 == 0 ? "lecture wave notes" : "lecture field notes");
      d.add_text(fields_.tag, "t" + std::to_string(i % 2));
      d.add_text(fields_.note, "note " + std::to_string(i));
      d.add_u64(fields_.page, i);
      d.add_u64(fields_.count, 100 + i);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Hands back the unchecked Result so that tests of a failing open can look at the error. Without
  // a custom set, only the segment's own deletes decide which documents are alive.
  Result<SegmentReader> open(
      const SegmentMeta& meta,
      std::optional<formats::fastfield::AliveBitSet> custom = std::nullopt) const {
    return SegmentReader::open_with_custom_alive_set(index_->segment(meta), std::move(custom));
  }

  // For segments that must open. A test that expects a failure calls open() instead.
  SegmentReader open_ok(const SegmentMeta& meta) const {
    auto reader = open(meta);
    EXPECT_TRUE(reader) << reader.error().to_string();
    return std::move(*reader);
  }

  // Returns the shared pointer itself, so comparing two results tells whether both calls gave the
  // same reader object, not merely equal contents.
  std::shared_ptr<const InvertedIndexReader> inverted(const SegmentReader& reader,
                                                      documents::schema::Field field) const {
    auto inverted = reader.inverted_index(field);
    EXPECT_TRUE(inverted) << inverted.error().to_string();
    return *inverted;
  }
};

// Keeps the order of iteration, so comparing the result with a vector checks the order of the ids
// as well as which documents are alive.
std::vector<uint32_t> alive_of(const SegmentReader& reader) {
  std::vector<uint32_t> out;
  for (uint32_t doc : reader.doc_ids_alive()) out.push_back(doc);
  return out;
}

TEST_F(SegmentReaderTest, OpensASegmentAndReadsItsParts) {
  const SegmentMeta meta = write({.docs = docs(5)});
  const SegmentReader reader = open_ok(meta);
  EXPECT_EQ(reader.max_doc(), 5u);
  EXPECT_EQ(reader.num_docs(), 5u);
  // A segment without deletes has no alive set at all. Callers must read the null pointer as
  // "every document is alive", which is why num_docs() equals max_doc() here.
  EXPECT_EQ(reader.alive_bitset(), nullptr);
  EXPECT_EQ(alive_of(reader), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reader.segment_id(), meta.id());
  EXPECT_EQ(reader.delete_opstamp(), std::nullopt);
  EXPECT_EQ(reader.schema(), fields_.schema);

  auto store = reader.get_store_reader(2);
  ASSERT_TRUE(store);
  auto doc3 = store->get(3);
  ASSERT_TRUE(doc3) << doc3.error().to_string();
  // The note field is stored but not indexed, so this value can come only from the document store.
  EXPECT_EQ(*doc3->get_first(fields_.note)->as_str(), "note 3");

  auto norms = reader.get_fieldnorms_reader(fields_.body);
  ASSERT_TRUE(norms);
  // Document 4 holds "lecture field notes" (4 % 3 is 1), three tokens, hence the norm of 3.
  EXPECT_EQ(norms->fieldnorm(4), 3u);
  // The tag field is indexed but records no norms. Asking for them is an error in the Result
  // rather than a default norm.
  auto missing = reader.get_fieldnorms_reader(fields_.tag);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KestrowError::Kind::SchemaError);
  EXPECT_EQ(missing.error().to_string(),
            "Schema error: 'Field norm not found for field \"tag\". Was the field set to record "
            "norm during indexing?'");
}

TEST_F(SegmentReaderTest, AliveSetFromDeletesAndCustomSet) {
  struct Case {
    const char* name;
    std::vector<uint32_t> deleted;
    bool zero_count_deletes;  // the meta records deletes of count 0 (no ".del" file exists)
    std::optional<std::vector<uint32_t>> custom_deleted;
    // The documents left after both sources of deletes are applied. In the case "both", the
    // segment drops 1 and 4 and the custom set drops 0 and 1; together they remove 0, 1 and 4,
    // which leaves 2, 3 and 5.
    std::vector<uint32_t> alive;
    bool has_alive_set;
  } cases[] = {
      {"none", {}, false, std::nullopt, {0, 1, 2, 3, 4, 5}, false},
      {"zero deletes", {}, true, std::nullopt, {0, 1, 2, 3, 4, 5}, false},
      {"deletes", {1, 4}, false, std::nullopt, {0, 2, 3, 5}, true},
      {"custom only", {}, false, std::vector<uint32_t>{0, 5}, {1, 2, 3, 4}, true},
      {"both", {1, 4}, false, std::vector<uint32_t>{0, 1}, {2, 3, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentMeta meta = write({.docs = docs(6), .deleted = c.deleted, .delete_opstamp = 7});
    // The reader must not take a delete record as a sign that a file exists: with a count of 0 it
    // opens without an alive set, yet still reports the opstamp of the meta.
    if (c.zero_count_deletes) meta = meta.with_delete_meta(0, 9);
    std::optional<formats::fastfield::AliveBitSet> custom;
    if (c.custom_deleted) {
      // The second argument is the number of documents the set covers. It has to match the
      // segment's six, as the test after this one shows.
      custom = formats::fastfield::AliveBitSet::for_test_from_deleted_docs(*c.custom_deleted, 6);
    }
    auto reader = open(meta, custom);
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(alive_of(*reader), c.alive);
    // Deletes lower num_docs() but leave max_doc() at 6, because document ids are not renumbered.
    EXPECT_EQ(reader->num_docs(), c.alive.size());
    EXPECT_EQ(reader->max_doc(), 6u);
    EXPECT_EQ(reader->alive_bitset() != nullptr, c.has_alive_set);
    EXPECT_EQ(reader->delete_opstamp(), meta.delete_opstamp());
  }
}

TEST_F(SegmentReaderTest, ACustomSetOfAnotherSizeIsABrokenContract) {
  // The segment has a delete of its own, so there are two sets to combine: one over 6 documents
  // and the custom one over 64.
  const SegmentMeta meta = write({.docs = docs(6), .deleted = {1}});
  // The mismatch is a mistake of the caller, not damage on disk, so it arrives as a thrown
  // AssertionFailure and not as an error in the Result.
  try {
    (void)open(meta, formats::fastfield::AliveBitSet::for_test_from_deleted_docs({}, 64));
    FAIL() << "no assertion";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion_eq failed: left.max_value() == right.max_value()");
  }
}

TEST_F(SegmentReaderTest, InvertedIndexOfIndexedFields) {
  const SegmentReader reader = open_ok(write({.docs = docs(6)}));
  auto body = inverted(reader, fields_.body);
  EXPECT_EQ(body->record_option(), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(body->total_num_tokens(), 18u);
  EXPECT_EQ(inverted(reader, fields_.body), body) << "the second call returns the cached reader";

  auto wave = body->get_term_info(documents::schema::Term::from_field_text(fields_.body, "wave"));
  // The outer Result tells whether the lookup worked, the inner optional whether the term exists.
  // Both must be checked before the double dereference below.
  ASSERT_TRUE(wave && *wave);
  // Of the six documents, 0 and 3 contain "wave".
  EXPECT_EQ((*wave)->doc_freq, 2u);
  auto postings =
      body->read_postings_from_terminfo(**wave, IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(postings) << postings.error().to_string();
  // Fresh postings already stand on their first document. Calling advance() before reading doc()
  // would skip document 0.
  EXPECT_EQ(postings->doc(), 0u);
  std::vector<uint32_t> positions;
  postings->positions(positions);
  // Positions count from 0, so the middle word of the body is at 1.
  EXPECT_EQ(positions, std::vector<uint32_t>{1});
  EXPECT_EQ(postings->advance(), 3u);
  EXPECT_EQ(postings->advance(), formats::query::TERMINATED);
  auto absent =
      body->get_term_info(documents::schema::Term::from_field_text(fields_.body, "absent"));
  // An unknown term is a successful lookup with an empty optional, not an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto page = inverted(reader, fields_.page);
  EXPECT_EQ(page->record_option(), IndexRecordOption::Basic);
  auto page4 = page->get_term_info(documents::schema::Term::from_field_u64(fields_.page, 4));
  ASSERT_TRUE(page4 && *page4);
  // Each document has its own page number, so the term for page 4 matches document 4 alone.
  EXPECT_EQ((*page4)->doc_freq, 1u);
}

// What a caller gets is the lesser of the option it requests and the one the field recorded. The
// body recorded everything, so the request decides. The tag recorded frequencies only, so a
// request for positions still succeeds but yields postings without them.
TEST_F(SegmentReaderTest, ReadsPostingsWithTheLesserRecordOption) {
  const SegmentReader reader = open_ok(write({.docs = docs(6)}));
  struct Case {
    documents::schema::Field field;
    const char* term;
    IndexRecordOption requested;
    formats::postings::FreqReadingOption freqs;
    bool positions;
  } cases[] = {
      {fields_.body, "lecture", IndexRecordOption::WithFreqsAndPositions,
       formats::postings::FreqReadingOption::ReadFreq, true},
      {fields_.body, "lecture", IndexRecordOption::WithFreqs,
       formats::postings::FreqReadingOption::ReadFreq, false},
      {fields_.body, "lecture", IndexRecordOption::Basic,
       formats::postings::FreqReadingOption::SkipFreq, false},
      {fields_.tag, "t1", IndexRecordOption::WithFreqsAndPositions,
       formats::postings::FreqReadingOption::ReadFreq, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " +
                 documents::schema::index_record_option_name(c.requested));
    auto field = inverted(reader, c.field);
    auto info = field->get_term_info(documents::schema::Term::from_field_text(c.field, c.term));
    ASSERT_TRUE(info && *info);
    auto postings = field->read_postings_from_terminfo(**info, c.requested);
    ASSERT_TRUE(postings) << postings.error().to_string();
    EXPECT_EQ(postings->block_cursor().freq_reading_option(), c.freqs);
    EXPECT_EQ(postings->has_positions(), c.positions);
  }
}

TEST_F(SegmentReaderTest, EmptyReadersForFieldsWithoutPostings) {
  // The skipped field id 1 is the tag. Its documents are written as usual, but this segment gets
  // no section for it.
  const SegmentReader reader = open_ok(write({.docs = docs(4), .skipped_fields = {1}}));
  kestrow_common::logging::LogCapture log;
  const std::string warning = "Field \"note\" does not seem indexed.";

  // Not indexed: an empty basic reader and a warning, on every call (empty readers are not kept).
  auto note = inverted(reader, fields_.note);
  EXPECT_EQ(note->record_option(), IndexRecordOption::Basic);
  // The first reader is still held in `note`, so the second cannot reuse its address, and
  // differing pointers prove that a new reader was built.
  EXPECT_NE(inverted(reader, fields_.note), note);
  // One warning for each of the two calls above.
  EXPECT_EQ(log.count(spdlog::level::warn, warning), 2u);

  // Indexed but without a section in this segment: an empty reader of its option, no warning.
  log.clear();
  auto tag = inverted(reader, fields_.tag);
  EXPECT_EQ(tag->record_option(), IndexRecordOption::WithFreqs);
  EXPECT_TRUE(log.lines().empty());

  // Both kinds of empty reader must answer lookups normally: no tokens, no terms, and a successful
  // lookup that finds nothing. Callers then need no special case for a field without postings.
  for (const auto& empty : {note, tag}) {
    EXPECT_EQ(empty->total_num_tokens(), 0u);
    EXPECT_EQ(empty->terms().num_terms(), 0u);
    auto info = empty->get_term_info(documents::schema::Term::from_field_text(fields_.tag, "t1"));
    ASSERT_TRUE(info);
    EXPECT_FALSE(*info);
  }
}

TEST_F(SegmentReaderTest, ASegmentWithoutPositionsFileOpensButItsTextFieldsFail) {
  // Opening succeeds although the positions file is absent. The error appears only when a field
  // that records positions is asked for its inverted index.
  const SegmentReader reader = open_ok(write({.docs = docs(3), .write_positions_file = false}));
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached; a later call fails again
    auto body = reader.inverted_index(fields_.body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), KestrowError::Kind::DataCorruption);
    EXPECT_EQ(body.error().data_corruption()->comment,
              "Failed to open field \"body\"'s positions in the composite file. Has the schema "
              "been modified?");
    // The fault lies in a missing section of a composite file, and the error names the field in
    // its comment instead of giving a path.
    EXPECT_EQ(body.error().data_corruption()->filepath, std::nullopt);
  }
}

TEST_F(SegmentReaderTest, DamagedFieldSections) {
  const SegmentMeta meta = write({.docs = docs(3)});
  const SegmentMeta other = write({.docs = docs(3), .skipped_fields = {0}});
  // The term file of a segment that lacks field 0: its postings have no term dictionary.
  auto term_file = index_->segment(other).open_read(SegmentFileKind::Term);
  ASSERT_TRUE(term_file);
  // Only the term file is swapped. The segment keeps its own postings for the body, so the two
  // files now disagree about field 0.
  ASSERT_TRUE(kestrow::testing::replace_segment_file(*index_, meta, SegmentFileKind::Term,
                                                     term_file->read_bytes()->to_vector()));
  // The segment itself still opens, as the term dictionary of a field is looked up when its
  // inverted index is requested.
  auto missing_terms = open_ok(meta).inverted_index(fields_.body);
  ASSERT_FALSE(missing_terms);
  EXPECT_EQ(missing_terms.error().data_corruption()->comment,
            "Failed to open field \"body\"'s term dictionary in the composite file. Has the schema "
            "been modified?");

  // A postings section shorter than its 8-byte token count.
  const SegmentMeta cut = write({.docs = docs(3)});
  auto idx = kestrow::testing::rewrite_segment_file(*index_, cut, SegmentFileKind::Idx);
  ASSERT_TRUE(idx);
  files::directory::CompositeWrite<> composite(std::move(*idx));
  // The body section exists but holds three bytes, so reading the count runs out of data. This is
  // reported as an IO error, unlike the missing section above, which is data corruption.
  ASSERT_TRUE(
      composite.for_field(fields_.body.field_id()).write_all(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(std::move(composite).close());
  auto short_postings = open_ok(cut).inverted_index(fields_.body);
  ASSERT_FALSE(short_postings);
  EXPECT_EQ(short_postings.error().to_string(),
            "An IO error occurred: 'failed to fill whole buffer'");
}

// A term dictionary of field `body` with one term whose ranges are given, written in place of the
// segment's ".term" file.
void write_term_file(const Index& index, const SegmentMeta& meta,
                     const formats::postings::TermInfo& info) {
  // The ASSERT macros need a function that returns void, and a failing one leaves only this
  // helper, not the test that called it.
  auto out = kestrow::testing::rewrite_segment_file(index, meta, SegmentFileKind::Term);
  ASSERT_TRUE(out);
  files::directory::CompositeWrite<> composite(std::move(*out));
  auto& section = composite.for_field(0);
  auto builder = formats::termdict::TermDictionaryBuilder::create(section);
  ASSERT_TRUE(builder);
  // This is the only key, so a lookup of "wave" returns exactly the ranges given in `info`,
  // whatever the segment's postings and positions files hold.
  ASSERT_TRUE(builder->insert_key(std::vector<uint8_t>{'w', 'a', 'v', 'e'}));
  builder->insert_value(info);
  ASSERT_TRUE(std::move(*builder).finish());
  // The dictionary type goes into the same section after the finished dictionary, so finish() has
  // to come first.
  ASSERT_TRUE(
      kestrow_common::serialize_value<uint32_t>(formats::termdict::FST_DICTIONARY_TYPE, section));
  ASSERT_TRUE(std::move(composite).close());
}

TEST_F(SegmentReaderTest, ADamagedFastFieldFileFailsTheOpening) {
  const SegmentMeta meta = write({.docs = docs(3)});
  // Shows that the fast fields are readable before the damage, so the failure below comes from the
  // replaced bytes.
  EXPECT_TRUE(open_ok(meta).fast_fields().columnar()->iter_columns().has_value());
  // Too short to hold the columnar footer.
  ASSERT_TRUE(kestrow::testing::replace_segment_file(*index_, meta, SegmentFileKind::Fast,
                                                     std::vector<uint8_t>{1, 2, 3}));
  // Fast fields are opened along with the segment, so damage here stops the whole opening, while
  // damaged term or postings sections affect only the field that is requested.
  auto reader = open(meta);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), KestrowError::Kind::IoError);
}

TEST_F(SegmentReaderTest, TermRangesOutsideTheFieldSectionsAreErrors) {
  const SegmentMeta meta = write({.docs = docs(3)});
  const std::string idx_name = meta.relative_path(SegmentFileKind::Idx).native();
  // The real length and ranges are read first, while the term file is still intact; the loop below
  // overwrites it in every case.
  uint64_t body_len = 0;
  formats::postings::TermInfo wave;
  {
    auto body = open_ok(meta).inverted_index(fields_.body);
    ASSERT_TRUE(body);
    body_len = (*body)->postings_body().len();
    wave = **(*body)->get_term_info(documents::schema::Term::from_field_text(fields_.body, "wave"));
  }
  const kestrow_common::ByteRange postings = wave.postings_range;
  const kestrow_common::ByteRange positions = wave.positions_range;
  // The cases, in order: a range that ends one byte past the postings; one wholly past them; a
  // reversed one whose start is so high that adding 3 to it would wrap to 0; and valid postings
  // with positions that end far too late. The first three are data corruption, the last an IO
  // error.
  struct Case {
    kestrow_common::ByteRange postings;
    kestrow_common::ByteRange positions;
    KestrowError::Kind kind;
  } cases[] = {
      {{postings.start, body_len + 1}, positions, KestrowError::Kind::DataCorruption},
      {{body_len + 5, body_len + 9}, positions, KestrowError::Kind::DataCorruption},
      {{UINT64_MAX - 2, 1}, positions, KestrowError::Kind::DataCorruption},
      {postings, {positions.start, 1'000'000}, KestrowError::Kind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postings.end);
    write_term_file(*index_, meta,
                    formats::postings::TermInfo{wave.doc_freq, c.postings, c.positions});
    // A new reader is needed for each case because the term file has just changed. Opening the
    // field does not check the ranges of its terms; they are checked when postings are read.
    auto body = open_ok(meta).inverted_index(fields_.body);
    ASSERT_TRUE(body) << body.error().to_string();
    auto info =
        (*body)->get_term_info(documents::schema::Term::from_field_text(fields_.body, "wave"));
    ASSERT_TRUE(info && *info);
    auto postings =
        (*body)->read_postings_from_terminfo(**info, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_FALSE(postings);
    EXPECT_EQ(postings.error().kind(), c.kind) << postings.error().to_string();
    // Block postings are tried only where the postings range is bad. In the last case that range
    // is intact and only the positions are wrong.
    if (c.kind == KestrowError::Kind::DataCorruption) {
      // The ranges come from the term file, but the error names the postings file that they point
      // into.
      EXPECT_EQ(postings.error().data_corruption()->filepath, std::filesystem::path(idx_name));
      auto blocks = (*body)->read_block_postings_from_terminfo(**info, IndexRecordOption::Basic);
      ASSERT_FALSE(blocks);
      EXPECT_EQ(blocks.error().kind(), KestrowError::Kind::DataCorruption);
    }
  }
}

TEST_F(SegmentReaderTest, DamagedDeleteFilesAreDataCorruptionOfTheFile) {
  const SegmentMeta meta = write({.docs = docs(70), .deleted = {3}, .delete_opstamp = 11});
  const std::filesystem::path del = meta.relative_path(SegmentFileKind::Del);
  // The opstamp is part of the file name, so a meta finds the delete file written for its own
  // opstamp.
  ASSERT_EQ(del.native(), meta.id().uuid_string() + ".11.del");
  auto original = index_->segment(meta).open_read(SegmentFileKind::Del);
  ASSERT_TRUE(original);
  const std::vector<uint8_t> valid = original->read_bytes()->to_vector();
  // Four bytes hold the document bound, followed by the alive bits in 64-bit words. 70 documents
  // need two words, which makes 20 bytes.
  ASSERT_EQ(valid.size(), 4u + 2 * 8);

  std::vector<std::vector<uint8_t>> damaged;
  // Every proper prefix, from the empty file up to 19 bytes, must be rejected.
  for (size_t len = 0; len < valid.size(); ++len) {
    damaged.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
  }
  std::vector<uint8_t> wrong_bound = valid;
  wrong_bound[0] = 64;  // a bound of 64 documents over a segment of 70
  damaged.push_back(wrong_bound);
  // One word more than 70 documents need: 28 bytes instead of 20. Surplus data counts as damage
  // just as missing data does.
  std::vector<uint8_t> extra_word = valid;
  extra_word.insert(extra_word.end(), 8, 0xff);
  damaged.push_back(extra_word);

  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(kestrow::testing::replace_segment_file(*index_, meta, SegmentFileKind::Del, bytes));
    // The custom set covers 70 documents and deletes none, so it cannot cause the failure itself.
    // The file must be checked before the two sets are combined, or a wrong bound would end in the
    // assertion on set sizes.
    auto reader = open(meta, formats::fastfield::AliveBitSet::for_test_from_deleted_docs({}, 70));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), KestrowError::Kind::DataCorruption);
    EXPECT_EQ(reader.error().data_corruption()->filepath, del);
  }
  // With the original bytes back, the same meta opens again, so the failures came from the
  // contents alone. One delete among 70 leaves 69.
  ASSERT_TRUE(kestrow::testing::replace_segment_file(*index_, meta, SegmentFileKind::Del, valid));
  auto reader = open(meta);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->num_docs(), 69u);
}

TEST_F(SegmentReaderTest, AMissingComponentFileFailsTheOpeningNamingIt) {
  // The positions file is not in this list because a segment opens without it. The delete in each
  // segment is there so that a ".del" file exists to be removed.
  for (SegmentFileKind kind :
       {SegmentFileKind::Term, SegmentFileKind::Store, SegmentFileKind::Idx, SegmentFileKind::Fast,
        SegmentFileKind::FieldNorm, SegmentFileKind::Del}) {
    // Each round writes a fresh segment, since the previous one has lost a file.
    const SegmentMeta meta = write({.docs = docs(3), .deleted = {1}});
    const std::filesystem::path path = meta.relative_path(kind);
    SCOPED_TRACE(path.native());
    ASSERT_TRUE(index_->directory().delete_file(path));
    auto reader = open(meta);
    ASSERT_FALSE(reader);
    ASSERT_EQ(reader.error().kind(), KestrowError::Kind::OpenReadError);
    EXPECT_NE(reader.error().to_string().find(path.native()), std::string::npos)
        << reader.error().to_string();
  }
}

TEST_F(SegmentReaderTest, ThreadsShareOneCachedFieldReader) {
  const SegmentReader reader = open_ok(write({.docs = docs(20)}));
  // One counter per thread. Each thread writes only its own element, so no lock is needed, and the
  // main thread reads them after the joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = reader.inverted_index(fields_.body);
        failures[t] += !r || (*r)->total_num_tokens() != 60;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // Whichever thread built the reader first, later calls must agree on one cached object.
  EXPECT_EQ(inverted(reader, fields_.body), inverted(reader, fields_.body));
}

}  // namespace
}  // namespace kestrow::segment::index
