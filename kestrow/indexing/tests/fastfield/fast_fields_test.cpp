// Fast fields: documents of every fast field type written through FastFieldsWriter and read back
// through FastFieldReaders, date precision, the JSON walk and its depth limit, name resolution and
// its errors, and the fast-field file of the lecture index, which has no fast field.
#include <gtest/gtest.h>

#include "kestrow/documents/schema/json_utils.h"
#include "kestrow/indexing/fastfield/fast_fields_writer.h"
#include "kestrow/segment/fastfield/fast_field_readers.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::fastfield {
using segment::fastfield::ColumnType;
using segment::fastfield::FastFieldNotAvailableError;
using segment::fastfield::FastFieldReaders;
namespace {

using namespace kestrow::documents::schema;
using document::Array;
using document::Object;
using kestrow_common::DateTime;
using kestrow_common::DateTimePrecision;
using Bytes = std::vector<uint8_t>;

// Keeps the raw bytes next to the opened readers, so a test can check the decoded values or the
// exact file.
struct Written {
  FastFieldReaders readers;
  Bytes file;
};

// Runs the whole round trip in memory: build the writer from the schema, add the documents,
// serialize, and open the result with the same schema. Documents get their row from their position
// in the vector.
Written write_and_open(const Schema& schema, const std::vector<KestrowDocument>& docs,
                       const documents::tokenizer::TokenizerManager& tokenizers =
                           documents::tokenizer::TokenizerManager::with_defaults()) {
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, tokenizers);
  EXPECT_TRUE(writer.has_value());
  for (const KestrowDocument& doc : docs) writer->add_document(doc);
  kestrow_common::VecWriter out;
  // Without a mapping from old to new ids the rows stay in the order in which the documents were
  // added.
  EXPECT_TRUE(writer->serialize(writer->num_docs(), std::nullopt, out).has_value());
  Bytes file = out.take();
  auto readers = FastFieldReaders::open(kestrow_common::FileSlice::from_vector(file), schema);
  EXPECT_TRUE(readers.has_value());
  return {std::move(*readers), std::move(file)};
}

// Reads a typed column into one vector per row, so that empty rows and rows with several values
// can be compared directly.
template <typename T>
std::vector<std::vector<T>> rows_of(const FastFieldReaders& readers, std::string_view name,
                                    uint32_t num_rows) {
  auto column = readers.column_opt<T>(name);
  // Two layers are checked: the outer one fails on an error, the inner one when there is no such
  // column. The name is printed because many columns go through this helper.
  EXPECT_TRUE(column.has_value() && column->has_value()) << name;
  std::vector<std::vector<T>> rows(num_rows);
  // Returns the right number of empty rows, so the caller's comparison fails normally instead of
  // reading a column that is not there.
  if (!column || !*column) return rows;
  for (uint32_t row = 0; row < num_rows; ++row) {
    for (T v : (*column)->values_for_doc(row)) rows[row].push_back(v);
  }
  return rows;
}

// The terms of a text column, row by row.
std::vector<std::vector<std::string>> text_rows(const FastFieldReaders& readers,
                                                std::string_view name, uint32_t num_rows) {
  // Asks for the column by type as well as by name, since a JSON path can have columns of several
  // types.
  auto handle = readers.dynamic_column_handle(name, ColumnType::Str);
  EXPECT_TRUE(handle.has_value() && handle->has_value()) << name;
  std::vector<std::vector<std::string>> rows(num_rows);
  if (!handle || !*handle) return rows;
  const auto column = (*handle)->open().value();
  const auto terms = column.as_str()->bytes.terms().value();
  for (uint32_t row = 0; row < num_rows; ++row) {
    // A row holds ordinals into the column's term list, not strings. They are followed in row
    // order, so the result shows the order of the values rather than that of the dictionary.
    for (uint64_t ord : column.as_str()->bytes.term_ord_column.values_for_doc(row)) {
      rows[row].emplace_back(terms[ord].begin(), terms[ord].end());
    }
  }
  return rows;
}

// Turns on the fast flag alone and leaves the other options at their defaults.
NumericOptions fast_numeric() {
  NumericOptions o;
  o.fast = true;
  return o;
}

// Puts one field of each type through the writer, then checks the stored values, the empty rows
// and the lookups that must find nothing.
TEST(FastFields, EveryFieldTypeRoundTrips) {
  SchemaBuilder b;
  TextOptions text;
  // Two text fields differ only in their fast tokenizer: the first keeps its value whole, the
  // second splits and lowercases it.
  text.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions tokenized;
  tokenized.fast = FastFieldTextOptions::enabled_with_tokenizer("default");
  const Field title = b.add_field(FieldEntry("title", FieldType::str(text)));
  const Field words = b.add_field(FieldEntry("words", FieldType::str(tokenized)));
  const Field u = b.add_field(FieldEntry("u", FieldType::u64(fast_numeric())));
  const Field i = b.add_field(FieldEntry("i", FieldType::i64(fast_numeric())));
  const Field f = b.add_field(FieldEntry("f", FieldType::f64(fast_numeric())));
  const Field flag = b.add_field(FieldEntry("flag", FieldType::boolean(fast_numeric())));
  DateOptions date;
  date.fast = true;
  date.precision = DateTimePrecision::Milliseconds;
  const Field when = b.add_field(FieldEntry("when", FieldType::date(date)));
  BytesOptions bytes;
  bytes.fast = true;
  const Field blob = b.add_field(FieldEntry("blob", FieldType::bytes(bytes)));
  IpAddrOptions ip;
  ip.fast = true;
  const Field addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(ip)));
  // The options do not ask for a fast field, yet a column is expected below: facets get one by
  // themselves.
  const Field tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions{})));
  // The only field here that must get no column; the end of the test asks for it by name.
  const Field slow = b.add_field(FieldEntry("slow", FieldType::u64(NumericOptions{})));
  const Schema schema = std::move(b).build();

  // Document 1 stays empty, so each column has to cope with a gap between rows as well as at the
  // end.
  std::vector<KestrowDocument> docs(3);
  docs[0].add_text(title, "Hello");
  docs[0].add_text(words, "Hello big World");
  docs[0].add_u64(u, 7);
  docs[0].add_i64(i, -7);
  docs[0].add_f64(f, 0.5);
  docs[0].add_bool(flag, true);
  docs[0].add_date(when, DateTime::from_timestamp_nanos(1'234'567'891));
  docs[0].add_bytes(blob, {1, 2});
  docs[0].add_ip_addr(addr, *Ipv6Addr::parse("2001:db8::1"));
  // The facets are added in descending order, so the check below can tell sorting from plain
  // insertion order.
  docs[0].add_facet(tag, Facet::from_text("/b/c").value());
  docs[0].add_facet(tag, Facet::from_text("/a").value());
  docs[0].add_u64(slow, 1);
  // An array spreads into several values of the same row.
  docs[2].add_field_value(u, OwnedValue(Array{OwnedValue(uint64_t{3}), OwnedValue(uint64_t{4})}));
  docs[2].add_field_value(title, OwnedValue());  // null: nothing

  const Written w = write_and_open(schema, docs);
  EXPECT_EQ(w.readers.columnar()->num_rows(), 3u);
  EXPECT_EQ(text_rows(w.readers, "title", 3),
            (std::vector<std::vector<std::string>>{{"Hello"}, {}, {}}));
  EXPECT_EQ(text_rows(w.readers, "words", 3),
            (std::vector<std::vector<std::string>>{{"hello", "big", "world"}, {}, {}}));
  // Facets are stored encoded and sorted within the document.
  EXPECT_EQ(text_rows(w.readers, "tag", 3),
            (std::vector<std::vector<std::string>>{{"a", std::string("b\0c", 3)}, {}, {}}));
  EXPECT_EQ(rows_of<uint64_t>(w.readers, "u", 3),
            (std::vector<std::vector<uint64_t>>{{7}, {}, {3, 4}}));
  EXPECT_EQ(rows_of<int64_t>(w.readers, "i", 3), (std::vector<std::vector<int64_t>>{{-7}, {}, {}}));
  EXPECT_EQ(rows_of<double>(w.readers, "f", 3), (std::vector<std::vector<double>>{{0.5}, {}, {}}));
  EXPECT_EQ(rows_of<bool>(w.readers, "flag", 3), (std::vector<std::vector<bool>>{{true}, {}, {}}));
  // Milliseconds are kept and the rest is cut off: 1,234,567,891 ns becomes 1,234,000,000 ns.
  EXPECT_EQ(rows_of<DateTime>(w.readers, "when", 3),
            (std::vector<std::vector<DateTime>>{
                {DateTime::from_timestamp_nanos(1'234'000'000)}, {}, {}}));
  EXPECT_EQ(rows_of<Ipv6Addr>(w.readers, "addr", 3),
            (std::vector<std::vector<Ipv6Addr>>{{*Ipv6Addr::parse("2001:db8::1")}, {}, {}}));
  ASSERT_TRUE(w.readers.dynamic_column_handle("blob", ColumnType::Bytes).value().has_value());
  // A column of another type is absent, not an error.
  EXPECT_FALSE(w.readers.column_opt<int64_t>("u").value().has_value());
  EXPECT_FALSE(w.readers.column_opt<uint64_t>("missing").value().has_value());

  // Lenient u64 views: the first column of an allowed type.
  auto any = w.readers.u64_lenient_for_type(std::nullopt, "i");
  ASSERT_TRUE(any.has_value() && any->has_value());
  EXPECT_EQ((*any)->second, ColumnType::I64);
  // Signed values are shifted by 2^63 in the u64 view, which preserves their order: -7 becomes
  // 2^63 - 7.
  EXPECT_EQ((*any)->first.first(0), std::optional<uint64_t>((uint64_t{1} << 63) - 7));
  const ColumnType only_u64[] = {ColumnType::U64};
  // With the allowed types limited to U64 the signed column no longer qualifies, and the lookup is
  // empty rather than an error.
  EXPECT_FALSE(w.readers.u64_lenient_for_type(only_u64, "i").value().has_value());
  auto text_as_u64 = w.readers.u64_lenient_for_type(std::nullopt, "words");
  ASSERT_TRUE(text_as_u64.has_value() && text_as_u64->has_value());
  // Text columns have a u64 view as well, and the reported type tells the caller what lies behind
  // the numbers.
  EXPECT_EQ((*text_as_u64)->second, ColumnType::Str);

  // A field that is not fast.
  auto slow_column = w.readers.column_opt<uint64_t>("slow");
  // A field that exists but is not fast is an error, whereas the unknown name above gave an empty
  // result.
  ASSERT_FALSE(slow_column.has_value());
  EXPECT_EQ(slow_column.error().to_string(),
            "An invalid argument was passed: 'Field \"slow\" is not configured as fast field'");
}

// Stores the same instant at each precision, then a negative one, and checks which digits survive.
TEST(FastFields, DatePrecision) {
  const int64_t t = 1'500'000'000'123'456'789;
  // Pairs a precision with the nanoseconds expected back; the input is chosen from the sign of the
  // expected value.
  struct Case {
    DateTimePrecision precision;
    int64_t stored;
  };
  for (const Case& c : {Case{DateTimePrecision::Seconds, 1'500'000'000'000'000'000},
                        Case{DateTimePrecision::Milliseconds, 1'500'000'000'123'000'000},
                        Case{DateTimePrecision::Microseconds, 1'500'000'000'123'456'000},
                        Case{DateTimePrecision::Nanoseconds, t},
                        Case{DateTimePrecision::Seconds, -1'000'000'000}}) {
    SchemaBuilder b;
    DateOptions date;
    date.fast = true;
    date.precision = c.precision;
    const Field when = b.add_field(FieldEntry("when", FieldType::date(date)));
    const Schema schema = std::move(b).build();
    std::vector<KestrowDocument> docs(1);
    // The negative case uses -1,999,999,999 ns and expects -1,000,000,000. That fixes truncation
    // towards zero, where rounding down would give -2,000,000,000.
    docs[0].add_date(when, DateTime::from_timestamp_nanos(c.stored < 0 ? -1'999'999'999 : t));
    const Written w = write_and_open(schema, docs);
    EXPECT_EQ(rows_of<DateTime>(w.readers, "when", 1)[0].at(0).into_timestamp_nanos(), c.stored);
  }
}

// A JSON object nesting `depth` objects (the field's own counting as the first) around a value.
Object nested(uint32_t depth, OwnedValue leaf, bool through_arrays = false) {
  OwnedValue v = std::move(leaf);
  // The return below adds the outermost object, so the loop wraps one time less than the depth: a
  // depth of 1 skips it, a depth of 3 gives the path k.k.k.
  for (uint32_t level = depth; level > 1; --level) {
    if (through_arrays) {
      // Arrays add nesting but no key, so the leaf stays reachable under the single key k however
      // deep it is.
      v = OwnedValue(Array{std::move(v)});
    } else {
      v = OwnedValue(Object{{"k", std::move(v)}});
    }
  }
  return Object{{"k", std::move(v)}};
}

// Checks how JSON objects turn into columns named by path: one per leaf type, dots in keys and in
// field names, the nesting limit, and a key that is dropped.
TEST(FastFields, JsonWalkAndDepthLimit) {
  SchemaBuilder b;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  const Field attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  JsonObjectOptions dotted = json;
  dotted.expand_dots_enabled = true;
  // The dot is part of the field name itself, so a lookup has to escape it to keep it from being
  // read as a path separator.
  const Field meta = b.add_field(FieldEntry("me.ta", FieldType::json_object(dotted)));
  const Schema schema = std::move(b).build();

  std::vector<KestrowDocument> docs(4);
  docs[0].add_object(attrs, Object{{"color", OwnedValue("red")},
                                   {"size", OwnedValue(int64_t{3})},
                                   {"on", OwnedValue(true)},
                                   {"tags", OwnedValue(Array{OwnedValue("x"), OwnedValue("y")})},
                                   {std::string("bad\0key", 7), OwnedValue(int64_t{1})}});
  docs[0].add_object(meta, Object{{"a.b", OwnedValue(uint64_t{9})}});
  // The next three documents sit right at the limit: 20 objects, 21 objects, and 20 levels that
  // are arrays except for the outermost object.
  docs[1].add_object(attrs, nested(20, OwnedValue(int64_t{20})));
  docs[2].add_object(attrs, nested(21, OwnedValue(int64_t{21})));
  docs[3].add_object(attrs, nested(20, OwnedValue(int64_t{5}), true));
  // Must exist before the documents are written, because the warning counted at the end is logged
  // while they are being added or serialized.
  kestrow_common::logging::LogCapture capture;
  const Written w = write_and_open(schema, docs);

  EXPECT_EQ(text_rows(w.readers, "attrs.color", 4)[0], (std::vector<std::string>{"red"}));
  // The elements of an array share the column of their key and keep their order.
  EXPECT_EQ(text_rows(w.readers, "attrs.tags", 4)[0], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows_of<bool>(w.readers, "attrs.on", 4)[0], (std::vector<bool>{true}));
  EXPECT_EQ(rows_of<int64_t>(w.readers, "attrs.size", 4)[0], (std::vector<int64_t>{3}));
  // Dots of the field's own name stay, dots inside keys separate with expand-dots on.
  EXPECT_EQ(w.readers.resolve_field("me\\.ta.a.b").value(), std::string("me.ta\x01"
                                                                        "a\x01"
                                                                        "b"));
  // The value went in as unsigned 9 but is read from a signed column, so JSON integers that fit
  // are kept as I64.
  EXPECT_EQ(rows_of<int64_t>(w.readers, "me\\.ta.a.b", 4)[0], (std::vector<int64_t>{9}));

  // Through 20 nested objects or arrays a value is recorded, through 21 it is not.
  std::string path20 = "attrs";
  // Builds the path of the leaf in document 1: the field name followed by 20 keys.
  for (int k = 0; k < 20; ++k) path20 += ".k";
  EXPECT_EQ(rows_of<int64_t>(w.readers, path20, 4),
            (std::vector<std::vector<int64_t>>{{}, {20}, {}, {}}));
  // The leaf of document 2 would sit one key deeper. No column exists there, so the value is
  // absent altogether and not just moved.
  EXPECT_FALSE(w.readers.column_opt<int64_t>(path20 + ".k").value().has_value());
  EXPECT_EQ(rows_of<int64_t>(w.readers, "attrs.k", 4)[3], (std::vector<int64_t>{5}));

  // A key with U+0000 cannot name a column of its own: the value is dropped, nothing else is.
  auto all = w.readers.columnar()->iter_columns().value();
  // The reader is walked until it yields nothing, which also finds columns that no lookup above
  // has named.
  size_t columns = 0;
  while (auto next = all.next().value()) {
    ++columns;
    EXPECT_EQ(next->first.find("bad"), std::string::npos);
  }
  // Four leaves of attrs in document 0, one of me.ta, the path of 20 keys and attrs.k from the
  // array document make seven.
  EXPECT_EQ(columns, 7u);
  size_t warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == spdlog::level::warn;
  // The whole write logs a single warning, so repeated messages for the same batch would fail
  // here.
  EXPECT_EQ(warnings, 1u);
}

// Separates three outcomes of a lookup: a resolved column name, an empty result, and an error.
TEST(FastFields, NameResolution) {
  SchemaBuilder b;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  TextOptions fast_text;
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  b.add_field(FieldEntry("title", FieldType::str(fast_text)));
  b.add_field(FieldEntry("body", FieldType::str(TextOptions{})));
  const Schema schema = std::move(b).build();
  // No documents are needed, as names are resolved from the schema and not from the columns
  // present.
  const Written w = write_and_open(schema, {});
  EXPECT_EQ(w.readers.resolve_field("attrs.color").value(),
            documents::core::json_utils::encode_column_name("attrs", "color", false));
  EXPECT_EQ(w.readers.resolve_field("title").value(), std::string("title"));
  // These three stay empty without an error: a path below a text field, a JSON field without a
  // path, and a name the schema does not know.
  EXPECT_FALSE(w.readers.resolve_field("title.x").value().has_value());
  EXPECT_FALSE(w.readers.resolve_field("attrs").value().has_value());
  EXPECT_FALSE(w.readers.resolve_field("nothing").value().has_value());
  auto body = w.readers.resolve_field("body");
  // This name is in the schema, so the caller is told that the field is not fast instead of
  // getting an empty result.
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), KestrowError::Kind::InvalidArgument);
  EXPECT_EQ(body.error().text(), "Field \"body\" is not configured as fast field");
  EXPECT_EQ(FastFieldNotAvailableError{"price"}.to_string(),
            "Fast field not available: '\"price\"'");

  // An unknown tokenizer is reported when the writer is created, before any document is added.
  TextOptions unknown;
  unknown.fast = FastFieldTextOptions::enabled_with_tokenizer("klingon");
  SchemaBuilder b2;
  b2.add_field(FieldEntry("t", FieldType::str(unknown)));
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(
      std::move(b2).build(), documents::tokenizer::TokenizerManager::with_defaults());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().to_string(),
            "An invalid argument was passed: 'Tokenizer \"klingon\" not found'");

  // A damaged fast-field file is an I/O error of the engine.
  auto damaged = FastFieldReaders::open(kestrow_common::FileSlice::from_vector({1, 2, 3}), schema);
  // Three bytes are too few for a file, and opening it must return an error rather than readers.
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), KestrowError::Kind::IoError);
}

TEST(FastFields, TheLectureIndexWritesAFileWithoutColumns) {
  // The seven fields of the lecture index, none of them fast.
  SchemaBuilder b;
  TextOptions raw;
  // The first four text fields share these options; only the main text field below records
  // frequencies and positions.
  raw.indexing = TextFieldIndexing{"raw", true, IndexRecordOption::Basic};
  raw.stored = true;
  NumericOptions stored_u64;
  stored_u64.stored = true;
  TextOptions body;
  body.indexing = TextFieldIndexing{"default", true, IndexRecordOption::WithFreqsAndPositions};
  body.stored = true;
  const Field course = b.add_field(FieldEntry("course", FieldType::str(raw)));
  b.add_field(FieldEntry("session_id", FieldType::str(raw)));
  b.add_field(FieldEntry("source", FieldType::str(raw)));
  b.add_field(FieldEntry("doc_id", FieldType::str(raw)));
  const Field page = b.add_field(FieldEntry("page", FieldType::u64(stored_u64)));
  b.add_field(FieldEntry("timestamp_ms", FieldType::u64(stored_u64)));
  const Field text = b.add_field(FieldEntry("text", FieldType::str(body)));
  const Schema schema = std::move(b).build();
  std::vector<KestrowDocument> docs(3);
  // The documents do carry values, so the empty file shows that fields which are not fast are left
  // out, not merely that there was no input.
  for (auto& d : docs) {
    d.add_text(course, "CS 101");
    d.add_u64(page, 2);
    d.add_text(text, "the lecture");
  }
  const Written w = write_and_open(schema, docs);
  // Compared byte for byte, so any change to the layout of a file without columns makes this test
  // fail.
  Bytes expected = {
      0,    0,    0,    0,    0,    0,    0,    0,   0, 0, 0, 0, 4, 0, 0, 0,
      0,    0,    0,    0,    0,    0,    0,    0,   0, 0, 0, 0, 3, 0, 0, 0,  // the empty directory
      32,   0,    0,    0,    0,    0,    0,    0,                            // its length
      3,    0,    0,    0,                                                    // rows
      0x01, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42};
  EXPECT_EQ(w.file, expected);
  EXPECT_FALSE(w.readers.column_opt<uint64_t>("page").has_value());  // not fast
}

}  // namespace
}  // namespace kestrow::indexing::fastfield
