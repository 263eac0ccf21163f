// Schema building, field lookup by name and by dotted path, field summaries and the schema's JSON
// form.
#include <gtest/gtest.h>

#include "kestrow/documents/schema/schema.h"
#include "kestrow_common/assert.h"
#include "marrowby_json/json.h"

namespace kestrow::documents::schema {
namespace {

// The tests pair this with `TextOptions{}` to get a field that is certainly indexed. Its three
// indexing values come out in JSON as tokenizer "default", fieldnorms true and record "position",
// so changing one breaks the written form expected in WrittenFormAndRoundTrip.
TextOptions indexed_text() {
  TextOptions o;
  o.indexing = TextFieldIndexing{"default", true, IndexRecordOption::WithFreqsAndPositions};
  return o;
}

// Having a value in `indexing` is what makes the field indexed, so even an all-default
// TextFieldIndexing is enough here.
JsonObjectOptions indexed_json() {
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing{};
  return o;
}

// The lookup tests hard-code the numbers that follow from this order: title is 0, attrs is 1 and
// a.b is 2. Append new fields at the end, or those expectations shift. The third name holds a real
// dot, so it can be confused with a path into a field called a.
Schema sample_schema() {
  SchemaBuilder b;
  b.add_text_field("title", indexed_text());
  b.add_field(FieldEntry("attrs", FieldType::json_object(indexed_json())));
  b.add_text_field("a.b", TextOptions{});
  return std::move(b).build();
}

TEST(SchemaBuilding, FieldNumbersFollowInsertionAndDuplicatesAssert) {
  SchemaBuilder b;
  EXPECT_EQ(b.add_text_field("title", TextOptions{}), Field(0));
  EXPECT_EQ(b.add_field(FieldEntry::new_u64("n", NumericOptions{})), Field(1));
  EXPECT_EQ(b.add_text_field("body", TextOptions{}), Field(2));
  // A try block is used instead of EXPECT_THROW because the message text is compared too. FAIL
  // covers the case where nothing is thrown.
  try {
    b.add_text_field("title", TextOptions{});
    FAIL() << "second title accepted";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "Field already exists in schema title");
  }
  // The builder stays usable after the refused add. The rejected second title takes no number, so
  // exactly three fields come out.
  Schema s = std::move(b).build();
  ASSERT_EQ(s.num_fields(), 3u);
  EXPECT_EQ(s.get_field_entry(Field(2)).name(), "body");
  auto pairs = s.fields();
  ASSERT_EQ(pairs.size(), 3u);
  // Each pair holds the Field and a pointer to its entry, listed in field number order.
  EXPECT_EQ(pairs[1].first, Field(1));
  EXPECT_EQ(pairs[1].second->name(), "n");
  EXPECT_EQ(Field(7).debug_string(), "Field(7)");
}

TEST(SchemaBuilding, CheckedConstructorsRefuseInvalidNames) {
  for (const char* name : {"-x", ""}) {
    try {
      (void)FieldEntry::new_text(name, TextOptions{});
      FAIL() << "accepted " << name;
    } catch (const AssertionFailure& e) {
      EXPECT_EQ(e.text(), "assertion failed: is_valid_field_name(&field_name)");
    }
    // The same name rule has to hold for more than one checked constructor, so the numeric one is
    // tried with each name as well.
    EXPECT_THROW((void)FieldEntry::new_u64(name, NumericOptions{}), AssertionFailure);
  }
}

TEST(SchemaLookup, GetFieldIsExactOnly) {
  Schema s = sample_schema();
  EXPECT_EQ(s.get_field("attrs").value(), Field(1));
  // find_field would resolve this path to attrs with the rest "color". get_field compares the
  // whole string with the field names, so it reports an error that carries the requested name
  // unchanged.
  auto missing = s.get_field("attrs.color");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), KestrowError::Kind::FieldNotFound);
  EXPECT_EQ(missing.error().text(), "attrs.color");
  EXPECT_EQ(missing.error().to_string(), "The field does not exist: 'attrs.color'");
}

TEST(SchemaLookup, FindFieldTable) {
  Schema s = sample_schema();
  // An unset `field` means that no match is expected. The loop then moves on before it reads
  // `rest`, so that column has no effect in such rows.
  struct Case {
    std::string path;
    std::optional<uint32_t> field;
    std::string rest;
  };
  // A dot may belong to a field name or separate the name from a JSON path. An escaped dot is
  // always part of a name: a\.b.c finds a.b with rest c, while attrs\.color asks for one field of
  // that full name and finds none. The rest keeps its escapes, so attrs.x\.y yields x\.y for a
  // later path split.
  const std::vector<Case> cases = {
      {"title", 0, ""},
      {"attrs.color", 1, "color"},
      {"attrs.x.y", 1, "x.y"},
      {"a.b", 2, ""},
      {"a.b.c", 2, "c"},
      {"a\\.b.c", 2, "c"},
      {"attrs.x\\.y", 1, "x\\.y"},
      {"attrs.", 1, ""},
      {"missing.x", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"attrs\\.color", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = s.find_field(c.path);
    if (!c.field) {
      EXPECT_FALSE(got.has_value()) << c.path;
      continue;
    }
    // This has to be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->first, Field(*c.field)) << c.path;
    EXPECT_EQ(got->second, c.rest) << c.path;
  }
}

TEST(SchemaLookup, LongestPrefixWins) {
  SchemaBuilder b;
  b.add_text_field("a", TextOptions{});
  b.add_text_field("a.b", TextOptions{});
  Schema s = std::move(b).build();
  // Two readings are possible: field a with rest b.c, or field a.b with rest c. The longer field
  // name is chosen, giving Field(1). For a.x no longer name fits, so the search falls back to
  // Field(0).
  auto got = s.find_field("a.b.c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Field(1));
  EXPECT_EQ(got->second, "c");
  got = s.find_field("a.x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Field(0));
}

TEST(FieldSummaries, IndexedFieldnormsFastStoredAndValueType) {
  // Only the fieldnorms flag is set and `indexed` keeps its default. The checks below show that a
  // numeric field reports fieldnorms only when it is indexed as well.
  NumericOptions unindexed_norms;
  unindexed_norms.fieldnorms = true;
  BytesOptions bytes_norms;
  bytes_norms.fieldnorms = true;
  FacetOptions facet;
  TextOptions fast_tok;
  fast_tok.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  NumericOptions fast_stored;
  fast_stored.fast = true;
  fast_stored.stored = true;

  // A facet with default options already counts as indexed and fast, yet it has no fieldnorms.
  FieldEntry facet_e("f", FieldType::facet(facet));
  EXPECT_TRUE(facet_e.is_indexed());
  EXPECT_TRUE(facet_e.is_fast());
  EXPECT_FALSE(facet_e.has_fieldnorms());
  EXPECT_EQ(facet_e.field_type().value_type(), Type::Facet);

  EXPECT_TRUE(FieldEntry("b", FieldType::bytes(bytes_norms)).has_fieldnorms());
  EXPECT_FALSE(FieldEntry("u", FieldType::u64(unindexed_norms)).has_fieldnorms());
  EXPECT_FALSE(FieldEntry("u", FieldType::u64(unindexed_norms)).is_indexed());

  // Fast and indexed are independent for text: a fast tokenizer alone makes the field fast but
  // neither indexed nor stored.
  FieldEntry tok("t", FieldType::str(fast_tok));
  EXPECT_TRUE(tok.is_fast());
  EXPECT_FALSE(tok.is_indexed());
  EXPECT_FALSE(tok.is_stored());
  EXPECT_TRUE(FieldEntry("t", FieldType::str(indexed_text())).has_fieldnorms());
  // Unlike a text field, a JSON object field reports no fieldnorms even when it is indexed.
  EXPECT_FALSE(FieldEntry("j", FieldType::json_object(indexed_json())).has_fieldnorms());
  EXPECT_TRUE(FieldEntry("j", FieldType::json_object(indexed_json())).is_indexed());

  FieldEntry boolean("o", FieldType::boolean(fast_stored));
  EXPECT_TRUE(boolean.is_fast());
  EXPECT_TRUE(boolean.is_stored());
  EXPECT_EQ(boolean.field_type().value_type(), Type::Bool);
  // Bool uses 'o' because 'b' is the code for bytes.
  EXPECT_EQ(type_code(boolean.field_type().value_type()), 'o');
  EXPECT_EQ(FieldType::json_object({}).value_type(), Type::Json);
  EXPECT_EQ(type_code(FieldType::json_object({}).value_type()), 'j');

  // The ten field types map to "suifodhbjp" in tag order.
  const std::vector<FieldType> all = {
      FieldType::str({}),         FieldType::u64({}),    FieldType::i64({}),   FieldType::f64({}),
      FieldType::boolean({}),     FieldType::date({}),   FieldType::facet({}), FieldType::bytes({}),
      FieldType::json_object({}), FieldType::ip_addr({})};
  std::string codes;
  // Joining the codes into one string checks all ten mappings and their order in a single
  // comparison. The same codes are the fifth byte of every serialized term, so changing one
  // changes stored term bytes.
  for (const FieldType& t : all) codes.push_back(static_cast<char>(type_code(t.value_type())));
  EXPECT_EQ(codes, "suifodhbjp");
}

TEST(SchemaJson, WrittenFormAndRoundTrip) {
  SchemaBuilder b;
  b.add_text_field("title", indexed_text() | STORED);
  NumericOptions n;
  n.indexed = true;
  n.fieldnorms = true;
  n.fast = true;
  b.add_field(FieldEntry("count", FieldType::u64(n)));
  Schema s = std::move(b).build();
  // The comparison is on text, so it pins the key order as well as the values. `coerce` is missing
  // from both entries because it is written only when true.
  EXPECT_EQ(
      marrowby_json::dump_compact(s.to_json()),
      R"([{"name":"title","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,)"
      R"("tokenizer":"default"},"stored":true,"fast":false}},{"name":"count","type":"u64","options":)"
      R"({"indexed":true,"fieldnorms":true,"fast":true,"stored":false}}])");
  // Reading the indented form shows that whitespace does not matter. Field numbers are not
  // written; they come back from the array order, which is why count must be Field(1) again.
  auto back = schema_from_json_text(marrowby_json::dump_pretty(s.to_json()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->get_field("count").value(), Field(1));
  EXPECT_EQ(marrowby_json::dump_compact(Schema::builder().build().to_json()), "[]");
}

TEST(SchemaJson, KeyOrderIsFreeAndUnknownKeysIgnored) {
  // The options come before the type that decides how to read them, so the reader cannot depend on
  // seeing `type` first. The extra `comment` key is skipped.
  auto a = schema_from_json_text(
      R"([{"options":{"stored":true},"name":"f","type":"facet","comment":"x"}])");
  auto b = schema_from_json_text(R"([{"name":"f","type":"facet","options":{"stored":true}}])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Names are taken as written: the checked constructors' rule does not apply to stored schemas.
  auto odd = schema_from_json_text(R"([{"name":"-x","type":"facet","options":{"stored":false}},)"
                                   R"({"name":"","type":"facet","options":{"stored":false}}])");
  ASSERT_TRUE(odd) << odd.error().to_string();
  EXPECT_EQ(odd->get_field("-x").value(), Field(0));
}

TEST(SchemaJson, ReadErrors) {
  // Some rows break two rules and so fix which one is reported. The entry with two names also
  // lacks options, but the duplicate is reported. A field name repeated across entries is returned
  // as a read error here, whereas SchemaBuilder raises an AssertionFailure for it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "invalid type: map, expected struct Schema"},
      {R"([1])", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([{"type":"facet","options":{"stored":true}}])", "missing field `name`"},
      {R"([{"name":"a","name":"b","type":"facet"}])", "duplicate field `name`"},
      {R"([{"name":"a","options":{"stored":true}}])", "missing field `type`"},
      {R"([{"name":"a","type":"facet"}])", "missing field `options`"},
      {R"([{"name":"a","type":"facet","options":{},"options":{}}])", "duplicate field `options`"},
      {R"([{"name":"a","type":"Text","options":{}}])",
       "unknown variant `Text`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, "
       "`bytes`, `json_object`, `ip_addr`"},
      {R"([{"name":"a","type":3,"options":{}}])",
       "invalid type: integer `3`, expected variant identifier"},
      {R"([{"name":"a","type":"u64","options":{"indexed":true}}])", "missing field `stored`"},
      {R"([{"name":"a","type":"facet","options":{"stored":true}},)"
       R"({"name":"a","type":"facet","options":{"stored":true}}])",
       "duplicate field name `a` in schema"},
  };
  for (const auto& [json, message] : cases) {
    auto got = schema_from_json_text(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().message, message) << json;
    // A position is expected for every row, including errors about something absent, such as a
    // missing field.
    EXPECT_TRUE(got.error().position.has_value()) << json;
  }
}

}  // namespace
}  // namespace kestrow::documents::schema
