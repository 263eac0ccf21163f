/*
 * Runs documents through the segment writer into a RAM directory and reads the finished segment
 * back to compare it with results worked out by hand. Most tests take the same path: build a
 * schema, open an index on a directory, write the documents, open a reader on the returned segment
 * meta, then check postings, norms, stored documents and fast columns. Documents must be filled
 * with the field handles of the schema their index was opened with, because the handles come from
 * that schema's builder. The refusal tests stop earlier and pin which stage reports the error:
 * creating the writer, adding a document or finalizing.
 */
#include "kestrow/indexing/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "indexer/segment_test_support.h"
#include "kestrow/segment/index/segment.h"

namespace kestrow::testing {
namespace {

using documents::schema::Field;
using documents::schema::FieldEntry;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;
using documents::schema::OwnedValue;
using documents::schema::Term;
using indexing::indexer::SegmentWriter;
using segment::index::SegmentFileKind;

// The tokenizer is fixed to "default" while the record option and the norms flag vary
// independently, so a schema can pair positions with norms or frequencies without norms.
documents::schema::TextOptions text(IndexRecordOption record, bool norms, bool stored = false) {
  documents::schema::TextOptions options;
  options.indexing = documents::schema::TextFieldIndexing{"default", norms, record};
  options.stored = stored;
  return options;
}

// One field of each kind the writer tells apart.
struct Fields {
  // Optional because the field handles are collected while the builder is still open; the schema
  // can be filled in only after the last field has been added.
  std::optional<documents::schema::Schema> schema_slot;
  // Requires schema_slot to be set, since dereferencing an empty optional is undefined.
  // all_kinds_schema fills it before returning.
  const documents::schema::Schema& schema() const { return *schema_slot; }
  Field body, tag, note, page, score, when, flag, blob, ip, cat, attrs, rank;
};

// The options differ on purpose, and the expectations below depend on them. The text field "note"
// has no indexing, "page" is the numeric field with norms, and "tag" is indexed without norms.
// Adding stored or fast to a field changes which values the store and column checks must list.
Fields all_kinds_schema(bool expand_dots = false) {
  documents::schema::SchemaBuilder b;
  Fields f;
  f.body = b.add_text_field("body", text(IndexRecordOption::WithFreqsAndPositions, true, true));
  f.tag = b.add_text_field("tag", text(IndexRecordOption::WithFreqs, false));
  documents::schema::TextOptions note;
  note.stored = true;
  note.fast = documents::schema::FastFieldTextOptions::is_enabled(true);
  f.note = b.add_text_field("note", note);
  f.page = b.add_field(FieldEntry::new_u64(
      "page", documents::schema::NumericOptions{
                  .indexed = true, .fieldnorms = true, .fast = true, .stored = true}));
  f.score = b.add_field(FieldEntry(
      "score", FieldType::f64(documents::schema::NumericOptions{.indexed = true, .fast = true})));
  f.when = b.add_field(
      FieldEntry("when", FieldType::date(documents::schema::DateOptions{.indexed = true})));
  f.flag = b.add_field(
      FieldEntry("flag", FieldType::boolean(documents::schema::NumericOptions{.indexed = true})));
  f.blob = b.add_field(
      FieldEntry("blob", FieldType::bytes(documents::schema::BytesOptions{.indexed = true})));
  f.ip = b.add_field(
      FieldEntry("ip", FieldType::ip_addr(documents::schema::IpAddrOptions{.indexed = true})));
  f.cat = b.add_field(FieldEntry("cat", FieldType::facet(documents::schema::FacetOptions{})));
  documents::schema::JsonObjectOptions json;
  json.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       IndexRecordOption::WithFreqsAndPositions};
  // Decides whether a JSON key such as "a.b" stays one path segment or is split into two; the JSON
  // test builds one index for each setting.
  json.expand_dots_enabled = expand_dots;
  json.stored = true;
  f.attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  f.rank = b.add_field(FieldEntry("rank", FieldType::i64(documents::schema::NumericOptions{
                                              .indexed = true, .fast = true, .stored = true})));
  // Building consumes the builder, so this has to follow every add call. The handles collected
  // above then refer to fields of this schema.
  f.schema_slot = std::move(b).build();
  return f;
}

documents::schema::KestrowDocument text_doc(Field field, std::string_view value) {
  documents::schema::KestrowDocument doc;
  doc.add_text(field, value);
  return doc;
}

// Frequency 1 with no positions is what postings_of yields for a field that records documents
// alone, so numeric, facet and bytes terms can be compared with a plain list of document ids.
std::vector<Posting> docs_only(std::initializer_list<uint32_t> docs) {
  std::vector<Posting> out;
  for (uint32_t d : docs) out.push_back({d, 1, {}});
  return out;
}

// Each test gets a fresh directory, schema and index, so files written by one test cannot satisfy
// the exists checks of another.
class SegmentWriterTest : public ::testing::Test {
 protected:
  files::directory::RamDirectory dir_;
  Fields f_ = all_kinds_schema();
  // Must stay below dir_ and f_: members are initialized in declaration order, and this
  // initializer reads both.
  handle::index::Index index_ = make_index(dir_, f_.schema());
};

TEST(SegmentWriterBudget, TermTableGrowsWithTheBudgetAndSmallBudgetsAreRefused) {
  // The rows sit on either side of the steps. Every row fits one rule: take a third of the budget
  // in whole bytes, then the largest power of two of 8-byte buckets that needs strictly less than
  // that, capped at 524,288. For 49,154 the third is 16,384, which 2,048 buckets would fill
  // exactly, so the result is 1,024. One byte more gives 16,385 and therefore 2,048.
  const std::vector<std::pair<size_t, size_t>> cases = {
      {24'579, 1'024},
      {49'154, 1'024},
      {49'155, 2'048},
      {98'307, 4'096},
      {786'434, 16'384},
      {786'435, 32'768},
      {6'291'459, 262'144},
      {12'582'914, 262'144},
      {12'582'915, 524'288},
      {15'000'000, 524'288},
      {size_t{1} << 40, 524'288},
  };
  for (const auto& [budget, buckets] : cases) {
    EXPECT_EQ(indexing::indexer::compute_initial_table_size(budget), buckets) << budget;
  }

  files::directory::RamDirectory dir;
  const Fields f = all_kinds_schema();
  const handle::index::Index index = make_index(dir, f.schema());
  // One byte below the first row of the table. A third of 24,578 is 8,192, exactly the size of
  // 1,024 buckets and so not above it, and the budget is refused instead of getting a smaller
  // table.
  auto refused = SegmentWriter::for_segment(24'578, index.new_segment());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. "
            "Raise the memory budget or lower the number of threads.'");
  auto accepted = SegmentWriter::for_segment(24'579, index.new_segment());
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  // The term table alone: 1,024 buckets of 8 bytes.
  EXPECT_GE(accepted->mem_usage(), 8u * 1024);
}

// The tokenizer name is looked up when the writer is created. Building the schema and the index
// with an unknown name goes through, so the error belongs to for_segment and names the field, not
// the tokenizer.
TEST(SegmentWriterTokenizers, AFieldNamingAnUnknownTokenizerIsASchemaError) {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions options = text(IndexRecordOption::Basic, true);
  options.indexing->tokenizer = "klingon";
  b.add_text_field("title", options);
  files::directory::RamDirectory dir;
  const handle::index::Index index = make_index(dir, std::move(b).build());
  auto writer = SegmentWriter::for_segment(15'000'000, index.new_segment());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().to_string(), "Schema error: 'Error getting tokenizer for field: title'");
}

// Two documents cover the field kinds and are checked component by component. The second document
// leaves out most fields, which shows what a missing value does to norms, columns and the store.
TEST_F(SegmentWriterTest, EveryFieldKindReachesItsComponents) {
  documents::schema::KestrowDocument d0;
  d0.add_text(f_.body, "red fox jumps");
  d0.add_u64(f_.page, 7);
  d0.add_text(f_.body, "lazy fox");
  d0.add_text(f_.tag, "fox fox den");
  d0.add_text(f_.note, "kept only");
  d0.add_f64(f_.score, -1.5);
  // This instant and the one in the second document lie at the two ends of second 5. Both must be
  // cut down to 5 s; rounding to the nearest second would move 5,999,999,999 ns to 6 s and split
  // the term.
  d0.add_date(f_.when, kestrow_common::DateTime::from_timestamp_nanos(5'000'000'001));
  d0.add_bool(f_.flag, true);
  d0.add_bytes(f_.blob, {1, 2, 3});
  d0.add_ip_addr(
      f_.ip, documents::schema::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}});
  d0.add_facet(f_.cat, *documents::schema::Facet::from_text("/lang/en"));
  d0.add_i64(f_.rank, -3);
  d0.add_u64(f_.page, 9);
  documents::schema::KestrowDocument d1;  // no body: its norm stays 0
  d1.add_text(f_.tag, "den");
  d1.add_u64(f_.body, 12);  // a number in a text field is skipped
  d1.add_date(f_.when, kestrow_common::DateTime::from_timestamp_nanos(5'999'999'999));
  d1.add_facet(f_.cat, *documents::schema::Facet::from_text("/lang/fr"));
  d1.add_i64(f_.rank, 8);

  // The opstamps are neither consecutive nor equal to document ids, so returning ids or a running
  // counter in their place would be noticed.
  const WrittenSegment written = write_documents(index_, {d0, d1}, {10, 14});
  EXPECT_EQ(written.opstamps, (std::vector<indexing::indexer::Opstamp>{10, 14}));
  EXPECT_EQ(written.meta.max_doc(), 2u);
  const segment::index::SegmentReader reader = open_reader(index_, written.meta);

  // Positions continue across values with a gap of one; norms count both values' tokens.
  EXPECT_EQ(postings_of(reader, f_.body, key_of("fox")), (std::vector<Posting>{{0, 2, {1, 5}}}));
  EXPECT_EQ(postings_of(reader, f_.body, key_of("lazy")), (std::vector<Posting>{{0, 1, {4}}}));
  EXPECT_TRUE(postings_of(reader, f_.body, key_of("12")).empty());
  auto body_norms = reader.get_fieldnorms_reader(f_.body);
  ASSERT_TRUE(body_norms);
  // Three tokens from the first value plus two from the second. The gap between values affects
  // positions but not the norm.
  EXPECT_EQ(body_norms->fieldnorm(0), 5u);
  // The second document has a number but no tokens in this field, so it still owns a norm entry,
  // with id 0. Without that entry the norms would not line up with document ids.
  EXPECT_EQ(body_norms->fieldnorm_id(1), 0u);
  // Equals the sum of the tokens of both documents, 5 + 0; the skipped number must not be counted.
  EXPECT_EQ((*reader.inverted_index(f_.body))->total_num_tokens(), 5u);

  // Frequencies without positions.
  EXPECT_EQ(postings_of(reader, f_.tag, key_of("fox")), (std::vector<Posting>{{0, 2, {}}}));
  EXPECT_EQ(postings_of(reader, f_.tag, key_of("den")),
            (std::vector<Posting>{{0, 1, {}}, {1, 1, {}}}));
  // Not indexed: no terms, no norms, but stored and fast.
  EXPECT_TRUE(postings_of(reader, f_.note, key_of("kept")).empty());
  EXPECT_FALSE(reader.get_fieldnorms_reader(f_.note));

  // Numeric-like values: one term each; page records the number of values as its norm.
  EXPECT_EQ(postings_of(reader, f_.page, key_of(Term::from_field_u64(f_.page, 7))), docs_only({0}));
  EXPECT_EQ(postings_of(reader, f_.page, key_of(Term::from_field_u64(f_.page, 9))), docs_only({0}));
  // Two values were added, 7 and 9, so the norm is 2 even though each value is a separate term
  // with its own posting.
  EXPECT_EQ(reader.get_fieldnorms_reader(f_.page)->fieldnorm(0), 2u);
  EXPECT_EQ(postings_of(reader, f_.score, key_of(Term::from_field_f64(f_.score, -1.5))),
            docs_only({0}));
  EXPECT_EQ(postings_of(reader, f_.rank, key_of(Term::from_field_i64(f_.rank, 8))), docs_only({1}));
  EXPECT_EQ(postings_of(reader, f_.flag, key_of(Term::from_field_bool(f_.flag, true))),
            docs_only({0}));
  // A bytes value is its own dictionary key, without any encoding around it.
  EXPECT_EQ(postings_of(reader, f_.blob, Bytes{1, 2, 3}), docs_only({0}));
  EXPECT_EQ(postings_of(reader, f_.ip,
                        key_of(Term::from_field_ip_addr(
                            f_.ip, documents::schema::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff,
                                                                0xff, 127, 0, 0, 1}}))),
            docs_only({0}));
  // Two instants of one second share the term of that second.
  EXPECT_EQ(
      postings_of(reader, f_.when,
                  key_of(Term::from_field_date(
                      f_.when, kestrow_common::DateTime::from_timestamp_nanos(5'000'000'000)))),
      docs_only({0, 1}));
  // Facets: the root, every ancestor and the full path.
  const std::string lang = documents::schema::Facet::from_text("/lang")->encoded_str();
  // The root facet has the empty key. Both documents appear there and under "/lang" once each,
  // while the last level separates "/lang/en" from "/lang/fr".
  EXPECT_EQ(postings_of(reader, f_.cat, key_of("")), docs_only({0, 1}));
  EXPECT_EQ(postings_of(reader, f_.cat, key_of(lang)), docs_only({0, 1}));
  EXPECT_EQ(postings_of(reader, f_.cat,
                        key_of(documents::schema::Facet::from_text("/lang/fr")->encoded_str())),
            docs_only({1}));

  // Store: the stored fields of each document in document order.
  auto store = reader.get_store_reader(1);
  ASSERT_TRUE(store);
  // Holds exactly the values of stored fields, in the order they were added across fields: page 7
  // stays between the two body texts and page 9 stays last. Values of tag, score, when and the
  // other unstored fields must be absent.
  documents::schema::KestrowDocument stored0;
  stored0.add_text(f_.body, "red fox jumps");
  stored0.add_u64(f_.page, 7);
  stored0.add_text(f_.body, "lazy fox");
  stored0.add_text(f_.note, "kept only");
  stored0.add_i64(f_.rank, -3);
  stored0.add_u64(f_.page, 9);
  EXPECT_EQ(store->get(0).value(), stored0);
  documents::schema::KestrowDocument stored1;
  // The number in the text field gave no term, yet it is stored as a number because storing
  // depends on the field option and not on whether the value could be indexed.
  stored1.add_u64(f_.body, 12);
  stored1.add_i64(f_.rank, 8);
  EXPECT_EQ(store->get(1).value(), stored1);

  // Fast fields.
  const SegmentDump dump = dump_segment(reader, {"page", "rank"});
  // A column keeps several values per document in the order they were added, and a document
  // without a value gets an empty list, not a zero.
  EXPECT_EQ(dump.fast.at("page"), (std::vector<std::vector<uint64_t>>{{7, 9}, {}}));
  // Signed values are compared in their u64 mapping, the form in which the dump returns them.
  EXPECT_EQ(dump.fast.at("rank"),
            (std::vector<std::vector<uint64_t>>{{documents::schema::i64_to_u64(-3)},
                                                {documents::schema::i64_to_u64(8)}}));
  auto note = reader.fast_fields().dynamic_column_handle("note", kestrow_columnar::ColumnType::Str);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->has_value());
}

// In contrast to a number in a text field, which is skipped, a wrong kind in these fields fails
// the whole document.
TEST_F(SegmentWriterTest, AValueOfTheWrongKindFailsTheDocumentWithItsTypeAndField) {
  struct Case {
    Field field;
    OwnedValue value;
    std::string expected;
  };
  // No conversion is attempted, even where the value would fit: an unsigned 3 is refused by the
  // I64 field and a signed 3 by the F64 field. Inside JSON, the check also reaches values nested
  // in arrays and objects, and the message names the JSON field and not the inner key.
  const std::vector<Case> cases = {
      {f_.page, OwnedValue("seven"), "Schema error: 'Expected a U64 for field \"page\"'"},
      {f_.rank, OwnedValue(uint64_t{3}), "Schema error: 'Expected a I64 for field \"rank\"'"},
      {f_.score, OwnedValue(int64_t{3}), "Schema error: 'Expected a F64 for field \"score\"'"},
      {f_.when, OwnedValue(int64_t{3}), "Schema error: 'Expected a Date for field \"when\"'"},
      {f_.flag, OwnedValue("yes"), "Schema error: 'Expected a Bool for field \"flag\"'"},
      {f_.blob, OwnedValue("x"), "Schema error: 'Expected a Bytes for field \"blob\"'"},
      {f_.ip, OwnedValue("::1"), "Schema error: 'Expected a IpAddr for field \"ip\"'"},
      {f_.cat, OwnedValue("/a"), "Schema error: 'Expected a Facet for field \"cat\"'"},
      {f_.attrs, OwnedValue("text"), "Schema error: 'Expected a Json for field \"attrs\"'"},
      {f_.attrs,
       OwnedValue(documents::schema::document::Object{
           {"k", OwnedValue(*documents::schema::Facet::from_text("/a"))}}),
       "Schema error: 'Cannot index a Facet value inside the JSON field \"attrs\"'"},
      {f_.attrs,
       OwnedValue(documents::schema::document::Object{
           {"k", OwnedValue(documents::schema::document::Bytes{1})}}),
       "Schema error: 'Cannot index a Bytes value inside the JSON field \"attrs\"'"},
      {f_.attrs,
       OwnedValue(documents::schema::document::Object{
           {"k", OwnedValue(documents::schema::document::Array{
                     OwnedValue(documents::schema::Ipv6Addr{})})}}),
       "Schema error: 'Cannot index a IpAddr value inside the JSON field \"attrs\"'"},
      {f_.attrs,
       OwnedValue(documents::schema::document::Object{
           {"k", OwnedValue(documents::schema::document::Object{
                     {"deep", OwnedValue(documents::tokenizer::PreTokenizedString{"a", {}})}})}}),
       "Schema error: 'Cannot index a PreTokStr value inside the JSON field \"attrs\"'"},
  };
  for (const Case& c : cases) {
    // A fresh writer for every case, so the max_doc check below is not affected by an earlier
    // failure.
    auto writer = SegmentWriter::for_segment(15'000'000, index_.new_segment());
    ASSERT_TRUE(writer);
    documents::schema::KestrowDocument doc;
    doc.add_field_value(c.field, c.value);
    auto added = writer->add_document({1, doc});
    ASSERT_FALSE(added) << c.expected;
    EXPECT_EQ(added.error().to_string(), c.expected);
    // The failed document takes no document id; the count stays where it was before the call.
    EXPECT_EQ(writer->max_doc(), 0u);
  }
}

// The dictionary key of a text token at a JSON path.
Bytes text_key(std::string_view path, std::string_view token) {
  Bytes key = key_of(path);
  // The zero byte ends the path and the type code follows it. The path itself cannot contain a
  // zero byte once written, so the first one is an unambiguous boundary. For path "title" and
  // token "cat" the key is "title", 0, "s", "cat".
  key.push_back(0);
  key.push_back('s');
  key.insert(key.end(), token.begin(), token.end());
  return key;
}

// Covers which key each JSON leaf is filed under and how positions are counted: one sequence for
// each path within a document, shared by all values of the field in that document.
TEST_F(SegmentWriterTest, JsonLeavesAreTermsOfTheirPathAndPositionsRunPerPathAndDocument) {
  using documents::schema::document::Array;
  using documents::schema::document::Object;
  auto json = [](Object o) { return OwnedValue(std::move(o)); };
  // In "title", "big cat" uses positions 0 and 1. In "tags", each array element is a value of the
  // same path, so "cat" is at 0 and, after the gap, "dog" is at 2. The value of "n" is 2^63, one
  // more than a signed 64-bit integer can hold.
  documents::schema::KestrowDocument d0;
  d0.add_field_value(f_.attrs,
                     json({{"title", OwnedValue("big cat")},
                           {"tags", OwnedValue(Array{OwnedValue("cat"), OwnedValue("dog")})},
                           {"n", OwnedValue(uint64_t{1} << 63)},
                           {"neg", OwnedValue(int64_t{-2})},
                           {"inner", json({{"ok", OwnedValue(true)}, {"nil", OwnedValue()}})},
                           {"a.b", OwnedValue(2.5)}}));
  // A second value of the same JSON field continues the "title" sequence: the first one ended at
  // 2, the gap gives 3, and this "cat" is found there.
  d0.add_field_value(f_.attrs, json({{"title", OwnedValue("cat again")}}));
  documents::schema::KestrowDocument d1;
  d1.add_field_value(f_.attrs, json({{"title", OwnedValue("cat")}}));
  const WrittenSegment written = write_documents(index_, {d0, d1});
  const segment::index::SegmentReader reader = open_reader(index_, written.meta);

  // Keys for non-text leaves: path, zero byte, type code, then the value as eight bytes. Signed
  // and floating-point values must be passed through their u64 mapping first, as the calls below
  // do.
  auto value_key = [](std::string path, char code, uint64_t v) {
    Bytes key = key_of(path);
    key.push_back(0);
    key.push_back(static_cast<uint8_t>(code));
    // Most significant byte first, so that byte order in the dictionary is the numeric order of
    // the u64. For 2^63 the bytes are 0x80 followed by seven zeros.
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return key;
  };
  // Both values of "title" in document 0 share one sequence; document 1 starts again at 0.
  EXPECT_EQ(postings_of(reader, f_.attrs, text_key("title", "cat")),
            (std::vector<Posting>{{0, 2, {1, 3}}, {1, 1, {0}}}));
  EXPECT_EQ(postings_of(reader, f_.attrs, text_key("tags", "dog")),
            (std::vector<Posting>{{0, 1, {2}}}));
  // Non-text leaves record documents only; large unsigned values keep "u".
  EXPECT_EQ(postings_of(reader, f_.attrs, value_key("n", 'u', uint64_t{1} << 63)), docs_only({0}));
  EXPECT_EQ(postings_of(reader, f_.attrs, value_key("neg", 'i', documents::schema::i64_to_u64(-2))),
            docs_only({0}));
  // Nested keys are joined with byte 0x01, and a true boolean is stored as the number 1.
  EXPECT_EQ(postings_of(reader, f_.attrs, value_key("inner\x01ok", 'o', 1)), docs_only({0}));
  // Without expand-dots a dotted key is one segment.
  EXPECT_EQ(
      postings_of(reader, f_.attrs, value_key("a.b", 'f', documents::schema::f64_to_u64(2.5))),
      docs_only({0}));
  // No norms for JSON fields.
  EXPECT_FALSE(reader.get_fieldnorms_reader(f_.attrs));

  // A separate directory and index, because the dot setting is part of the schema and the same
  // document content must now produce a different path.
  files::directory::RamDirectory dir;
  const Fields expanding = all_kinds_schema(true);
  const handle::index::Index expanding_index = make_index(dir, expanding.schema());
  documents::schema::KestrowDocument d2;
  d2.add_field_value(expanding.attrs, json({{"a.b", OwnedValue(2.5)}}));
  const WrittenSegment expanded = write_documents(expanding_index, {d2});
  // The path literal is split in two because a hex escape takes as many hex digits as follow:
  // written in one piece, "\x01b" would be the single byte 0x1B.
  EXPECT_EQ(postings_of(open_reader(expanding_index, expanded.meta), expanding.attrs,
                        value_key("a\x01"
                                  "b",
                                  'f', documents::schema::f64_to_u64(2.5))),
            docs_only({0}));
}

// A key holding byte 0 is written with "0" in its place: it is the same path as the key spelled
// with "0", and it sorts among the other paths by that written form (below "a0" lies "a\x01b").
TEST_F(SegmentWriterTest, AJsonKeyWithByteZeroIsThePathSpelledWithZeroDigit) {
  using documents::schema::document::Object;
  auto json = [](Object o) { return OwnedValue(std::move(o)); };
  documents::schema::KestrowDocument d0;
  // The length is given explicitly because a plain literal would end at its zero byte and yield
  // the key "a". Before rewriting, this key sorts below "a\x01b" (0x00 against 0x01); afterwards
  // it sorts above (0x30 against 0x01). Terms sorted by the unwritten key would therefore reach
  // the dictionary out of order.
  d0.add_field_value(f_.attrs, json({{std::string("a\0", 2), OwnedValue("zzz")},
                                     {"a", json({{"b", OwnedValue("aaa")}})}}));
  documents::schema::KestrowDocument d1;
  d1.add_field_value(f_.attrs, json({{"a0", OwnedValue("zzz")}}));
  const WrittenSegment written = write_documents(index_, {d0, d1});
  const segment::index::SegmentReader reader = open_reader(index_, written.meta);
  // One term with both documents: the rewritten key of the first and the literal "a0" of the
  // second meet under the same path.
  EXPECT_EQ(postings_of(reader, f_.attrs, text_key("a0", "zzz")),
            (std::vector<Posting>{{0, 1, {0}}, {1, 1, {0}}}));
  EXPECT_EQ(postings_of(reader, f_.attrs,
                        text_key("a\x01"
                                 "b",
                                 "aaa")),
            (std::vector<Posting>{{0, 1, {0}}}));
}

class SortedSegmentWriterTest : public ::testing::TestWithParam<segment::index::Order> {};

// Sorting renumbers documents, so stored documents, postings, norms, columns and opstamps must all
// follow the same permutation. A component that kept the old ids would disagree with new_to_old
// here.
TEST_P(SortedSegmentWriterTest, DocumentsAreReorderedByTheSortFieldInEveryComponent) {
  const segment::index::Order order = GetParam();
  files::directory::RamDirectory dir;
  const Fields f = all_kinds_schema();
  segment::index::IndexSettings settings;
  settings.sort_by_field = segment::index::IndexSortByField{"page", order};
  settings.docstore_blocksize = 64;  // several blocks in the rewritten store
  const handle::index::Index index = make_index(dir, f.schema(), settings);

  // Pages 30, 10, (none), 20: ascending order 2, 1, 3, 0 (no value sorts as 0).
  const std::vector<std::optional<uint64_t>> pages = {30, 10, std::nullopt, 20};
  std::vector<documents::schema::KestrowDocument> docs;
  for (size_t i = 0; i < pages.size(); ++i) {
    documents::schema::KestrowDocument d;
    // Every document has two tokens, a run of "a" and a word unique to it. The unique word
    // identifies the document after reordering, and it is found at position 1 with a norm of 2
    // wherever the document ends up.
    d.add_text(f.body, std::string(i + 1, 'a') + " word" + std::to_string(i));
    if (pages[i]) d.add_u64(f.page, *pages[i]);
    docs.push_back(std::move(d));
  }
  const WrittenSegment written = write_documents(index, docs, {100, 200, 300, 400});
  // Maps the new id to the old one. Descending gives pages 30, 20, 10 and then the document
  // without a page, which counts as 0 and so moves from the front to the back.
  const std::vector<uint32_t> new_to_old = order == segment::index::Order::Asc
                                               ? std::vector<uint32_t>{2, 1, 3, 0}
                                               : std::vector<uint32_t>{0, 3, 1, 2};
  std::vector<indexing::indexer::Opstamp> expected_opstamps;
  // Opstamps move with their documents: ascending order turns 100, 200, 300, 400 into 300, 200,
  // 400, 100.
  for (uint32_t old : new_to_old) expected_opstamps.push_back((old + 1) * 100);
  EXPECT_EQ(written.opstamps, expected_opstamps);

  const segment::index::SegmentReader reader = open_reader(index, written.meta);
  const SegmentDump dump = dump_segment(reader, {"page"});
  for (uint32_t new_doc = 0; new_doc < new_to_old.size(); ++new_doc) {
    const uint32_t old = new_to_old[new_doc];
    SCOPED_TRACE(new_doc);
    // The whole document can be compared because body and page, the two fields used, are both
    // stored.
    EXPECT_EQ(dump.stored[new_doc], docs[old]);
    EXPECT_EQ(postings_of(reader, f.body, key_of("word" + std::to_string(old))),
              (std::vector<Posting>{{new_doc, 1, {1}}}));
    EXPECT_EQ(dump.norms.at(f.body.field_id())[new_doc], 2u);
    // The document without a page keeps a norm of 0 and an empty column entry after the move, so
    // sorting it as 0 does not give it a value.
    EXPECT_EQ(dump.norms.at(f.page.field_id())[new_doc], pages[old] ? 1u : 0u);
    EXPECT_EQ(dump.fast.at("page")[new_doc],
              pages[old] ? std::vector<uint64_t>{*pages[old]} : std::vector<uint64_t>{});
  }
  // Sorting goes through a temporary store, and that file is still present in the directory after
  // the segment has been written.
  EXPECT_TRUE(dir.exists(written.meta.relative_path(SegmentFileKind::StoreTemp)).value());
}

INSTANTIATE_TEST_SUITE_P(Orders, SortedSegmentWriterTest,
                         ::testing::Values(segment::index::Order::Asc,
                                           segment::index::Order::Desc));

TEST_F(SegmentWriterTest, WithoutASortFieldNoTemporaryStoreIsWritten) {
  const WrittenSegment written = write_documents(index_, {text_doc(f_.body, "one")});
  EXPECT_TRUE(dir_.exists(written.meta.relative_path(SegmentFileKind::Store)).value());
  EXPECT_FALSE(dir_.exists(written.meta.relative_path(SegmentFileKind::StoreTemp)).value());
}

// A text column cannot supply a numeric sort key. Creating the writer and adding a document both
// succeed; the sort field is rejected when finalize needs its column.
TEST(SortedSegmentWriter, ASortFieldWithoutNumericalColumnIsRefusedAtFinalize) {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions fast_text;
  fast_text.fast = documents::schema::FastFieldTextOptions::is_enabled(true);
  const Field name = b.add_text_field("name", fast_text);
  files::directory::RamDirectory dir;
  segment::index::IndexSettings settings;
  settings.sort_by_field = segment::index::IndexSortByField{"name", segment::index::Order::Asc};
  const handle::index::Index index = make_index(dir, std::move(b).build(), settings);
  auto writer = SegmentWriter::for_segment(15'000'000, index.new_segment());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_document({1, text_doc(name, "b")}));
  // Finalizing takes the writer as an rvalue, so it must not be used again afterwards, even when
  // the call fails.
  auto finalized = std::move(*writer).finalize();
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().kind(), KestrowError::Kind::InvalidArgument);
}

// The dictionary streams a field's terms in byte order. The keys are chosen where an order of the
// first bytes alone would go wrong: long shared heads, keys that are heads of others, zero and
// 0xFF bytes at and past the eighth byte.
TEST_F(SegmentWriterTest, TermsOfAFieldAreWrittenInByteOrder) {
  // The shared head "abcdefg" has seven bytes, so neighbouring keys differ first at the eighth
  // byte or later, or only in length. The 0xFF keys would sort first if bytes were compared as
  // signed values.
  const std::vector<Bytes> keys = {
      {},
      {0x00},
      {0x00, 0x00},
      {'a'},
      {'a', 0x00},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x00},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a', 'z'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xFF, 'a'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'},
      {0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  // Added in an order unlike the byte order, each key twice in two documents.
  std::vector<documents::schema::KestrowDocument> docs;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      documents::schema::KestrowDocument doc;
      // With 18 keys, stepping by 7 visits each key once per round, since 7 and 18 share no
      // factor: the first round starts 0, 7, 14, 3. A key count divisible by 7 would repeat some
      // keys, omit others and break the expected document frequency of 2.
      doc.add_bytes(f_.blob, keys[(i * 7 + round) % keys.size()]);
      docs.push_back(std::move(doc));
    }
  }
  const WrittenSegment written = write_documents(index_, docs);
  const segment::index::SegmentReader reader = open_reader(index_, written.meta);
  auto inverted = reader.inverted_index(f_.blob);
  ASSERT_TRUE(inverted.has_value()) << inverted.error().to_string();
  std::vector<Bytes> streamed;
  auto stream = (*inverted)->terms().stream();
  for (;;) {
    auto more = stream.advance();
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    streamed.emplace_back(stream.key().begin(), stream.key().end());
    EXPECT_EQ(stream.value().doc_freq, 2u);
  }
  std::vector<Bytes> want = keys;
  // Vector comparison is lexicographic and puts a key before any longer key it begins, which is
  // the order the dictionary has to stream.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(streamed, want);
}

// Values of one field keep their order in the document when other fields' values come between
// them: positions run on from the first value to the next.
TEST_F(SegmentWriterTest, ValuesOfAFieldKeepTheirOrderAcrossOtherFields) {
  documents::schema::KestrowDocument doc;
  doc.add_text(f_.body, "first");
  doc.add_text(f_.tag, "label");
  doc.add_text(f_.body, "second third");
  doc.add_text(f_.tag, "other");
  doc.add_text(f_.body, "fourth");
  const WrittenSegment written = write_documents(index_, {doc});
  const segment::index::SegmentReader reader = open_reader(index_, written.meta);
  // "first" ends at 1 and the gap gives 2, "second third" ends at 4 and the gap gives 5. The tag
  // values must not advance this count, nor restart it.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"first", 0}, {"second", 2}, {"third", 3}, {"fourth", 5}};
  for (const auto& [word, position] : cases) {
    SCOPED_TRACE(word);
    const std::vector<Posting> postings = postings_of(reader, f_.body, key_of(word));
    ASSERT_EQ(postings.size(), 1u);
    EXPECT_EQ(postings[0].positions, std::vector<uint32_t>{position});
  }
}

}  // namespace
}  // namespace kestrow::testing
