// Documents: facets, JSON conversion, the stored binary form of every value code, and reading
// corrupt stored documents.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kestrow/documents/schema/document_codec.h"
#include "kestrow/documents/schema/facet.h"

namespace kestrow::documents::schema::document {
namespace {

using B = std::vector<uint8_t>;
using kestrow_common::DateTime;

TEST(Facets, ParseAndPrintTable) {
  struct Case {
    std::string text;
    std::string encoded;
    std::string printed;
  };
  // The encoded form drops the leading slash and joins segments with a zero byte. Strings holding
  // that byte need an explicit length, since a literal would otherwise end there: 11 letters, the
  // zero and 6 letters make 18. A trailing slash adds an empty last segment, and a backslash at
  // the very end is dropped.
  const std::vector<Case> cases = {
      {"/", "", "/"},
      {"/electronics/phones", std::string("electronics\0phones", 18), "/electronics/phones"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a\\\\b", "a\\b", "/a\\\\b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"//", std::string("\0", 1), "//"},
      {"/a\\", "a", "/a"},
      {"/\\x", "x", "/x"},
  };
  for (const Case& c : cases) {
    auto f = Facet::from_text(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->encoded_str(), c.encoded) << c.text;
    EXPECT_EQ(f->to_string(), c.printed) << c.text;
    // The round trip compares facets, not texts, because printing normalises: "/\x" comes back as
    // "/x", which is the same facet.
    EXPECT_EQ(Facet::from_text(f->to_string()).value(), *f) << c.text;
  }
  EXPECT_TRUE(Facet::root().is_root());
  EXPECT_EQ(Facet::root().to_string(), "/");
  EXPECT_EQ(Facet::from_text("/a/b").value().debug_string(), "Facet(/a/b)");
  // A facet text must start with a slash. The error keeps the rejected input, even when it is
  // empty.
  for (const char* bad : {"", "a/b"}) {
    auto f = Facet::from_text(bad);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, bad);
  }
  EXPECT_EQ(Facet::from_text("a/b").error().to_string(), "Failed to parse the facet string: 'a/b'");
}

OwnedValue parse_json_value(std::string_view text) {
  auto t = marrowby_json::parse_tree(text);
  // ASSERT_TRUE would not compile here, because it returns without a value from a function that
  // has a result.
  EXPECT_TRUE(t);
  return OwnedValue::from_json(*t);
}

TEST(OwnedValues, FromJson) {
  // Whole numbers become i64 when they fit and u64 just above that range, so 9223372036854775808
  // is the first to change type. A written fraction keeps 5.0 a double.
  EXPECT_EQ(parse_json_value("5"), OwnedValue(int64_t{5}));
  EXPECT_EQ(parse_json_value("9223372036854775808"), OwnedValue(uint64_t{1} << 63));
  EXPECT_EQ(parse_json_value("-5"), OwnedValue(int64_t{-5}));
  EXPECT_EQ(parse_json_value("5.0"), OwnedValue(5.0));
  EXPECT_EQ(parse_json_value("null"), OwnedValue());
  EXPECT_EQ(parse_json_value("true"), OwnedValue(true));
  // A string that reads as a full date and time becomes a date. A bare year, or a date with a
  // five-digit year, stays text.
  EXPECT_EQ(parse_json_value("\"2024-01-02T03:04:05Z\""),
            OwnedValue(*DateTime::from_utc(2024, 1, 2, 3, 4, 5)));
  EXPECT_EQ(parse_json_value("\"x2024\""), OwnedValue("x2024"));
  EXPECT_EQ(parse_json_value("\"2024\""), OwnedValue("2024"));
  EXPECT_EQ(parse_json_value("\"99999-01-01T00:00:00Z\""), OwnedValue("99999-01-01T00:00:00Z"));
  // The second "b" wins over the first, and iteration starts at "a" although the text names it
  // later.
  OwnedValue obj = parse_json_value(R"({"b":[1,"x"],"a":{},"b":2})");
  ASSERT_NE(obj.as_object(), nullptr);
  ASSERT_EQ(obj.as_object()->size(), 2u);
  EXPECT_EQ(obj.as_object()->begin()->first, "a");
  EXPECT_EQ(obj.as_object()->at("b"), OwnedValue(int64_t{2}));
  // A nlohmann tree is converted by the same number and string rules as the parsed one above.
  EXPECT_EQ(OwnedValue::from_json(nlohmann::json::parse(R"([1, -1, 1.5, "s"])")),
            OwnedValue(Array{OwnedValue(int64_t{1}), OwnedValue(int64_t{-1}), OwnedValue(1.5),
                             OwnedValue("s")}));
}

B record(const OwnedValue& v) {
  B out;
  EXPECT_TRUE(serialize_value(v, out));
  return out;
}

OwnedValue read_record(const B& bytes) {
  std::span<const uint8_t> r(bytes);
  auto de = BinaryValueDeserializer::from_reader(r);
  EXPECT_TRUE(de) << (de ? "" : de.error().to_string());
  auto v = de->deserialize_any();
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  // The deserializer takes its bytes from `r`, so an empty span shows that the record was read to
  // its last byte.
  EXPECT_TRUE(r.empty());
  return v ? *v : OwnedValue();
}

TEST(StoredValues, GoldenRecordOfEveryCode) {
  tokenizer::PreTokenizedString pre{"a", {tokenizer::Token{0, 1, 0, "a", 1}}};
  std::string pre_json = pre.to_json_text();
  // Code 7 is followed by a second code byte, 0, then by the length and the JSON text. In a VInt
  // the high bit marks the last byte, so 0x80 | size is the entire length as long as the size is
  // below 128, which the assertion further down checks.
  B pre_bytes{7, 0, static_cast<uint8_t>(0x80 | pre_json.size())};
  pre_bytes.insert(pre_bytes.end(), pre_json.begin(), pre_json.end());
  ASSERT_LT(pre_json.size(), 128u);

  Object obj;
  // Inserted out of order on purpose: the expected record has "a" before "b".
  obj.emplace("b", OwnedValue(uint64_t{1}));
  obj.emplace("a", OwnedValue());
  // Becomes the IPv4-mapped address ::ffff:1.2.3.4. Its sixteen bytes are stored lowest first,
  // hence 4, 3, 2, 1, FF, FF and zeros.
  Ipv6Addr mapped = Ipv6Addr::parse("1.2.3.4").value();

  // Every record is a code byte followed by its payload, integers little-endian. Dates drop to
  // microseconds toward zero, so -1500 ns is -1. Doubles use the order-preserving form: 1.0 is
  // 3FF0... with the sign bit flipped, so it ends in F0 BF, while a negative number has all its
  // bits inverted. An object counts keys and values separately, so two pairs give 0x84.
  const std::vector<std::pair<OwnedValue, B>> cases = {
      {OwnedValue("ab"), {0, 0x82, 'a', 'b'}},
      {OwnedValue(uint64_t{5}), {1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(int64_t{-1}), {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue(Facet::from_text("/a/b").value()), {3, 0x83, 'a', 0, 'b'}},
      {OwnedValue(Bytes{1, 2}), {4, 0x82, 1, 2}},
      {OwnedValue(DateTime::from_timestamp_nanos(1500)), {5, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(DateTime::from_timestamp_nanos(-1500)),
       {5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue(1.0), {6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue(-1.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue(pre), pre_bytes},
      {OwnedValue(true), {9, 1}},
      {OwnedValue(Ipv6Addr::loopback()), {10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(mapped), {10, 4, 3, 2, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(), {11}},
      {OwnedValue(Array{OwnedValue(), OwnedValue(false)}), {12, 0x82, 11, 9, 0}},
      {OwnedValue(obj), {13, 0x84, 0, 0x81, 'a', 11, 0, 0x81, 'b', 1, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Each pair is checked in both directions, so a change to the writer and reader together still
  // shows up against the fixed bytes.
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(record(value), bytes) << value.debug_string();
    OwnedValue back = read_record(bytes);
    // Precision below a microsecond is lost on writing, so the expected date is rebuilt from whole
    // microseconds.
    if (const auto* d = value.as_date()) {
      // Stored in microseconds.
      EXPECT_EQ(back, OwnedValue(DateTime::from_timestamp_micros(d->into_timestamp_micros())));
    } else {
      EXPECT_EQ(back, value) << value.debug_string();
    }
  }
  EXPECT_EQ(read_record({5, 1, 0, 0, 0, 0, 0, 0, 0}),
            OwnedValue(DateTime::from_timestamp_nanos(1000)));
  OwnedValue back_obj = read_record(record(OwnedValue(obj)));
  ASSERT_NE(back_obj.as_object(), nullptr);
  EXPECT_EQ(back_obj.as_object()->begin()->first, "a");
}

// Field ids follow the order of adding: "a" is 0, "b" is 1, "n" is 2 and "j" is 3. The tests below
// use these numbers directly. Field "b" is the one that is not stored.
Schema two_field_schema() {
  SchemaBuilder b;
  b.add_text_field("a", TextOptions{} | STORED);
  b.add_text_field("b", TextOptions{});
  NumericOptions stored_num;
  stored_num.stored = true;
  b.add_field(FieldEntry::new_u64("n", stored_num));
  JsonObjectOptions json;
  json.stored = true;
  b.add_field(FieldEntry("j", FieldType::json_object(json)));
  return std::move(b).build();
}

TEST(StoredDocuments, OnlyStoredFieldsAndPreTokenizedAsText) {
  Schema schema = two_field_schema();
  KestrowDocument doc;
  doc.add_text(Field(0), "x");
  doc.add_text(Field(1), "y");
  B out;
  ASSERT_TRUE(BinaryDocumentSerializer::serialize_doc(schema, doc, out));
  // The document starts with the number of values as a VInt, then gives a four-byte field id and a
  // value record for each. The count is one, not two, because the value of the unstored field is
  // left out before counting.
  EXPECT_EQ(out, (B{0x81, 0, 0, 0, 0, 0, 0x81, 'x'}));

  KestrowDocument pre;
  pre.add_pre_tokenized_text(Field(0), tokenizer::PreTokenizedString{"hello", {}});
  out.clear();
  ASSERT_TRUE(BinaryDocumentSerializer::serialize_doc(schema, pre, out));
  // Directly in a field, pre-tokenized text is written as a plain string with code 0, so its
  // tokens are not kept and it reads back as "hello".
  EXPECT_EQ(out, (B{0x81, 0, 0, 0, 0, 0, 0x85, 'h', 'e', 'l', 'l', 'o'}));
  auto back = deserialize_document(out);
  ASSERT_TRUE(back);
  ASSERT_NE(back->get_first(Field(0)), nullptr);
  EXPECT_EQ(*back->get_first(Field(0)), OwnedValue("hello"));
}

TEST(StoredDocuments, RoundTripKeepsOrderAndRepeats) {
  Schema schema = two_field_schema();
  KestrowDocument doc;
  // The two numbers surround a text value, so a writer that grouped values by field would change
  // the order and fail the comparison.
  doc.add_u64(Field(2), 7);
  doc.add_text(Field(0), "first");
  doc.add_u64(Field(2), 8);
  Object nested;
  nested.emplace(
      "k", OwnedValue(Array{OwnedValue(tokenizer::PreTokenizedString{"t", {}}), OwnedValue(2.5)}));
  doc.add_object(Field(3), nested);
  B out;
  ASSERT_TRUE(BinaryDocumentSerializer::serialize_doc(schema, doc, out));
  auto back = read_stored_document(out);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, doc);  // pre-tokenized text inside an object keeps its tokens form
  EXPECT_EQ(back->get_all(Field(2)).size(), 2u);
  kestrow_common::OwnedBytes owned = kestrow_common::OwnedBytes::from_vector(out);
  auto de = BinaryDocumentDeserializer::from_reader(owned);
  ASSERT_TRUE(de);
  // Dropping the caller's handle here checks that the deserializer keeps the bytes alive by
  // itself.
  owned = kestrow_common::OwnedBytes();
  // All four values are in stored fields, so the hint equals the number that were added.
  EXPECT_EQ(de->size_hint(), 4u);
  EXPECT_EQ(deserialize_document(*de).value(), doc);
}

TEST(StoredDocuments, LegacyJsonObjectReadsAsObject) {
  // Code 8 is followed by JSON text with no length in front, so the reader must find the end by
  // parsing. The brace inside the string "}" would mislead a search that merely counted braces.
  std::string json = R"({"b":"2024-01-02T03:04:05.123456789Z","a":[1,{"x":"}"}]})";
  B bytes{0x82, 1, 0, 0, 0, 8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  // Field 1 with a null value. It reads correctly only if the JSON parser stopped exactly after
  // the closing brace.
  bytes.insert(bytes.end(), {1, 0, 0, 0, 11});  // a second value after the JSON text
  auto doc = deserialize_document(bytes);
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->len(), 2u);
  const Object& o = *doc->get_first(Field(1))->as_object();
  // Read back through the stored Object form: the date keeps whole microseconds only.
  EXPECT_EQ(o.at("b"), OwnedValue(*DateTime::from_rfc3339("2024-01-02T03:04:05.123456Z")));
  EXPECT_EQ(o.at("a").as_array()->size(), 2u);
  EXPECT_EQ(doc->field_values()[1].second, OwnedValue());

  // The JSON text ends inside the object. This failure is reported as Custom, unlike the truncated
  // records in the table below.
  B broken{0x81, 0, 0, 0, 0, 8, '{', '"', 'a', '"'};
  auto err = deserialize_document(broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), DeserializeError::Kind::Custom);
}

struct CorruptCase {
  B bytes;
  DeserializeError::Kind kind;
  std::string message;
};

TEST(StoredDocuments, CorruptionTable) {
  const std::string eof = "The value could not be read: failed to fill whole buffer";
  const std::string novint = "The value could not be read: Reach end of buffer while reading VInt";
  using K = DeserializeError::Kind;
  B deep;
  deep.push_back(0x81);
  deep.insert(deep.end(), {0, 0, 0, 0});
  // Each step opens an array holding one element, 129 levels in all with a null at the bottom,
  // which is one more than the reader accepts.
  for (int i = 0; i < 129; ++i) deep.insert(deep.end(), {12, 0x81});
  deep.push_back(11);
  // Most rows start with a count of one and field id 0, so the fault lies in the value itself. A
  // lone 0x05 fails because its high bit is clear and the VInt never ends. The oversized object
  // count starts with 0x7E where the others have 0x7F: this keeps it even, so the row tests the
  // size and not the odd-entries check.
  const std::vector<CorruptCase> cases = {
      {{}, K::CorruptedValue, novint},
      {{0x05}, K::CorruptedValue, novint},
      {{0x81, 0, 0}, K::CorruptedValue, eof},
      {{0x81, 0, 0, 0, 0, 14},
       K::CorruptedValue,
       "The value could not be read: No field type is associated with code 14"},
      {{0x81, 0, 0, 0, 0, 7, 1},
       K::CorruptedValue,
       "The value could not be read: No extended field type is associated with code 1"},
      {{0x81, 0, 0, 0, 0, 7}, K::CorruptedValue, eof},
      {{0x81, 0, 0, 0, 0, 9, 2},
       K::CorruptedValue,
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{0x81, 0, 0, 0, 0, 1, 0, 0}, K::CorruptedValue, eof},
      {{0x81, 0, 0, 0, 0, 0, 0x85, 'a'}, K::CorruptedValue, eof},
      {{0x81, 0, 0, 0, 0, 0, 0x81, 0xFF},
       K::CorruptedValue,
       "The value could not be read: stream did not contain valid UTF-8"},
      {{0x81, 0, 0, 0, 0, 12}, K::CorruptedValue, novint},
      {{0x81, 0, 0, 0, 0, 13, 0x83, 0, 0x81, 'a', 11, 0},
       K::CorruptedValue,
       "The value could not be read: odd number of entries in a stored object: 3"},
      {{0x81, 0, 0, 0, 0, 13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 11},
       K::TypeMismatch,
       "Type Mismatch: Expected String but found U64"},
      // Counts far beyond the bytes present: refused before anything is reserved.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81}, K::CorruptedValue, eof},
      {{0x81, 0, 0, 0, 0, 12, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81},
       K::CorruptedValue,
       eof},
      {{0x81, 0, 0, 0, 0, 13, 0x7E, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81},
       K::CorruptedValue,
       eof},
      {{0x81, 0, 0, 0, 0, 4, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81},
       K::CorruptedValue,
       eof},
      {deep, K::CorruptedValue,
       "The value could not be read: stored value nests deeper than 128 arrays and objects"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const CorruptCase& c = cases[i];
    auto got = deserialize_document(c.bytes);
    ASSERT_FALSE(got.has_value()) << "case " << i;
    EXPECT_EQ(got.error().kind(), c.kind) << "case " << i;
    EXPECT_EQ(got.error().to_string(), c.message) << "case " << i;
  }
  // The outer function reports the same fault as a KestrowError, adding its own prefix to the
  // message and keeping the cause visible in the debug form.
  auto err = read_stored_document(B{0x81, 0, 0, 0, 0, 9, 2});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), KestrowError::Kind::DeserializeError);
  EXPECT_EQ(err.error().to_string(),
            "Deserialize error: The value could not be read: invalid bool value on "
            "deserialization, data corrupted");
  EXPECT_EQ(
      err.error().debug_string(),
      "DeserializeError(CorruptedValue(Custom { kind: InvalidData, error: \"invalid bool value on "
      "deserialization, data corrupted\" }))");
  // The rest checks the wording alone, on errors built directly.
  EXPECT_EQ(DeserializeError::type_mismatch(ValueType::String, ValueType::U64).debug_string(),
            "TypeMismatch { expected: String, actual: U64 }");
  EXPECT_EQ(DeserializeError::unsupported_type(ValueType::Null).to_string(),
            "Unsupported Type: Null cannot be deserialized from the given visitor");
}

TEST(StoredDocuments, EveryTruncationOfAValidDocumentFails) {
  Schema schema = two_field_schema();
  KestrowDocument doc;
  doc.add_text(Field(0), "some text");
  doc.add_u64(Field(2), 77);
  // The object mixes fixed-size, length-prefixed and nested values, so the cuts below fall inside
  // many kinds of payload.
  Object o;
  o.emplace("k", OwnedValue(Array{OwnedValue(true), OwnedValue(Ipv6Addr::loopback()),
                                  OwnedValue(Facet::from_text("/x/y").value()),
                                  OwnedValue(Bytes{1, 2, 3})}));
  o.emplace("d", OwnedValue(DateTime::from_timestamp_secs(5)));
  doc.add_object(Field(3), o);
  B full;
  ASSERT_TRUE(BinaryDocumentSerializer::serialize_doc(schema, doc, full));
  ASSERT_EQ(deserialize_document(full).value(), doc);
  // Covers each proper prefix, from no bytes to one byte short. A cut between two values must fail
  // as well, which works because the count at the front announces more values than remain.
  for (size_t len = 0; len < full.size(); ++len) {
    B cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    auto got = deserialize_document(cut);
    EXPECT_FALSE(got.has_value()) << "length " << len;
    if (!got) {
      EXPECT_EQ(got.error().kind(), DeserializeError::Kind::CorruptedValue) << "length " << len;
    }
  }
}

TEST(StoredDocuments, TooDeepValuesAreNotWritten) {
  OwnedValue v;
  // Wraps a null in exactly as many arrays as are allowed; this depth must still be written and
  // read back.
  for (size_t i = 0; i < kMaxValueNesting; ++i) v = OwnedValue(Array{std::move(v)});
  B ok;
  ASSERT_TRUE(serialize_value(v, ok));
  EXPECT_EQ(read_record(ok), v);
  // One level more is refused at writing time. Otherwise a record could be stored that the
  // reader's own depth limit would then reject.
  v = OwnedValue(Array{std::move(v)});
  B refused;
  auto r = serialize_value(v, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kestrow_common::IoErrorKind::InvalidData);
}

// Bytes of writable private memory the process has mapped (VmData), which RLIMIT_DATA bounds.
uint64_t mapped_data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is seven characters long. Number parsing skips the blanks after it and stops at
    // the unit.
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;  // in kB
  }
  // Zero stands for an unknown size, which the caller below turns into exit code 3 instead of
  // setting a meaningless limit.
  return 0;
}

// Runs in the child of a death test: 0 when the record fails to read with the expected error while
// at most 512 MB more than already mapped may be mapped, 2 on another result, 3 without a limit.
int read_with_limited_memory(const B& bytes) {
  const uint64_t now = mapped_data_bytes();
  const rlim_t allowed = now + (rlim_t{512} << 20);
  // Both the soft and the hard limit are lowered. An ordinary process cannot raise the hard one
  // again, so this must not run in the main test process.
  const rlimit limit{allowed, allowed};
  if (now == 0 || setrlimit(RLIMIT_DATA, &limit) != 0) return 3;
  auto got = deserialize_document(bytes);
  // Code 255 is the first padding byte. Seeing it in the message proves that the reader went
  // through all the levels and did not stop earlier for another reason.
  return !got && got.error().to_string() ==
                     "The value could not be read: No field type is associated with code 255"
             ? 0
             : 2;
}

// Every level of a corrupt record may announce nearly all of the bytes that follow as its element
// count. Reading 127 such levels over 1 MB must stay within a small multiple of the record, so
// the reader runs in a child process allowed 512 MB more than it has mapped already (reserving
// each announced count in full would take 127 x 64 MB).
TEST(StoredDocuments, NestedArrayCountsDoNotMultiplyReservedMemory) {
  constexpr size_t kPadding = 1 << 20;
  B bytes{0x81, 0, 0, 0, 0};
  // Together with the empty innermost array this makes 127 levels, below the depth limit of 128,
  // so nesting is not what ends the read.
  for (int level = 0; level < 126; ++level) {
    bytes.push_back(12);
    // The count equals the padding size, so at every level at least that many bytes still follow
    // and a check of count against remaining bytes lets it pass.
    kestrow_common::VInt::serialize_into_vec(kPadding, bytes);
  }
  bytes.insert(bytes.end(), {12, 0x80});  // the innermost array is empty
  bytes.insert(bytes.end(), kPadding, 0xFF);  // not a value code: the level above it fails here
  // The exit code carries the result out of the child process, and std::_Exit ends it without
  // running exit handlers or static destructors. An exception from a failed allocation never gets
  // as far as exiting with 0.
  EXPECT_EXIT(std::_Exit(read_with_limited_memory(bytes)), ::testing::ExitedWithCode(0), "");
}

TEST(StoredValues, TypedReadsReportMismatch) {
  B bytes = record(OwnedValue(uint64_t{3}));
  std::span<const uint8_t> r(bytes);
  auto de = BinaryValueDeserializer::from_reader(r);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->value_type(), ValueType::U64);
  // The request for a string is refused on the type alone and leaves the payload unread, so the
  // same deserializer can still deliver the number 3 afterwards.
  auto s = de->deserialize_string();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Type Mismatch: Expected String but found U64");
  EXPECT_EQ(de->deserialize_u64().value(), 3u);
}

}  // namespace
}  // namespace kestrow::documents::schema::document
