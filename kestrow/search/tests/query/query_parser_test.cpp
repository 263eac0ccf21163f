// The query parser over a schema of every field kind: the queries it builds (by their debug texts
// and by what they match) and its errors, in their order and texts.
#include "kestrow/search/query/query_parser/query_parser.h"

#include <gtest/gtest.h>

#include "kestrow/search/query/boolean_query.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/phrase_prefix_query.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/range_query.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow_query_grammar/query_grammar.h"
#include "query_index_fixture.h"

namespace kestrow::search::query::query_parser {
using formats::query::DocId;
namespace {

using documents::schema::Field;
using documents::schema::Term;

// Parses query strings over an in-memory index and checks the query tree, the error text or the
// documents found. Fields are numbered in the order in which parser_schema() adds them, and the
// tests address them by these numbers, so a new field belongs at the end. QueryParserTest holds
// one index and one parser with field 0 as its only default; tests that need other settings copy
// that parser or build their own over the same schema. parsed() turns both outcomes into one
// string, while the searching tests write documents to the index and run the parsed query on them.
documents::schema::Schema parser_schema() {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions text;
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  b.add_text_field("text", text);  // 0
  // Without positions, this field takes single words but fails on phrases, which the error tests
  // rely on.
  documents::schema::TextOptions freq;
  freq.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqs};
  b.add_text_field("title", freq);  // 1
  documents::schema::NumericOptions indexed;
  indexed.indexed = true;
  b.add_field({"num", documents::schema::FieldType::u64(indexed)});  // 2
  b.add_field({"count", documents::schema::FieldType::u64({})});     // 3: neither indexed nor fast
  b.add_field({"score", documents::schema::FieldType::f64(indexed)});     // 4
  b.add_field({"flag", documents::schema::FieldType::boolean(indexed)});  // 5
  documents::schema::JsonObjectOptions json;
  // Taking over the options of the text field gives the JSON field positions, so phrases work
  // under its paths; freq_attrs below is the counterpart without them.
  json.indexing = text.indexing;
  b.add_field({"attrs", documents::schema::FieldType::json_object(json)});  // 6
  documents::schema::TextOptions odd;
  // No tokenizer is registered under "nope". The schema and the index are still built without
  // complaint, and the error appears only when a query needs the tokenizer.
  odd.indexing = documents::schema::TextFieldIndexing{"nope", true,
                                                      documents::schema::IndexRecordOption::Basic};
  b.add_text_field("odd", odd);  // 7
  documents::schema::DateOptions date;
  date.indexed = true;
  b.add_field({"when", documents::schema::FieldType::date(date)});  // 8
  b.add_field({"tag", documents::schema::FieldType::facet({})});    // 9
  documents::schema::BytesOptions bytes;
  bytes.indexed = true;
  b.add_field({"data", documents::schema::FieldType::bytes(bytes)});  // 10
  documents::schema::IpAddrOptions ip;
  ip.indexed = true;
  b.add_field({"ip", documents::schema::FieldType::ip_addr(ip)});  // 11
  documents::schema::JsonObjectOptions odd_json;
  odd_json.indexing = odd.indexing;
  b.add_field({"odd_attrs", documents::schema::FieldType::json_object(odd_json)});  // 12
  documents::schema::JsonObjectOptions freq_json;
  freq_json.indexing = freq.indexing;
  b.add_field({"freq_attrs", documents::schema::FieldType::json_object(freq_json)});  // 13
  return std::move(b).build();
}

class QueryParserTest : public ::testing::Test {
 protected:
  QueryParserTest()
      : index_(parser_schema()), parser_(QueryParser::for_index(index_.index(), {Field(0)})) {}

  // A null parser means the fixture's own. The "error: " prefix keeps a failure from being
  // mistaken for the debug text of a query.
  std::string parsed(std::string_view text, const QueryParser* parser = nullptr) {
    auto q = (parser ? *parser : parser_).parse_query(text);
    if (!q) return "error: " + q.error().to_string();
    return (*q)->debug_string();
  }
  // Builds the expected term directly, without a tokenizer, so the text must be the token itself:
  // "hello" also for a query that says "Hello".
  std::string term(uint32_t field, const char* text) {
    return Term::from_field_text(Field(field), text).debug_string();
  }

  // Has to stay declared before parser_, which is initialized from this index.
  testing::QueryIndex index_;
  QueryParser parser_;
};

TEST_F(QueryParserTest, BuildsTermBooleanAndPhraseQueries) {
  const std::string hello = "TermQuery(" + term(0, "hello") + ")";
  const std::string world = "TermQuery(" + term(0, "world") + ")";
  EXPECT_EQ(parsed("Hello"), hello);
  auto disjunction = parser_.parse_query("Hello world");
  ASSERT_TRUE(disjunction);
  auto* boolean = dynamic_cast<BooleanQuery*>(disjunction->get());
  ASSERT_NE(boolean, nullptr);
  // Works on a copy, so that the switch to conjunction does not reach parser_, which the rest of
  // the test goes on using.
  QueryParser conjunction = parser_;
  conjunction.set_conjunction_by_default();
  EXPECT_NE(parsed("Hello world"), parsed("Hello world", &conjunction));
  EXPECT_NE(parsed("Hello world").find("Should"), std::string::npos);
  EXPECT_NE(parsed("Hello world", &conjunction).find("Must"), std::string::npos);

  auto phrase_of = [&](std::string_view text) -> const PhraseQuery* {
    // Owns the query after the lambda returns, so the returned pointer is valid only until the
    // next call replaces it.
    static BoxedQuery keep;
    auto q = parser_.parse_query(text);
    if (!q) return nullptr;
    keep = std::move(*q);
    return dynamic_cast<const PhraseQuery*>(keep.get());
  };
  struct Case {
    const char* text;
    std::vector<size_t> offsets;
    uint32_t slop;
  };
  // A word of 40 characters is dropped by the tokenizer but still takes up a position, so in the
  // phrase around it "b" stays at offset 2 instead of moving up to 1.
  const std::string forty(40, 'x');
  const std::string gap = "\"a " + forty + " b\"";
  // An unquoted word that splits into several tokens becomes a phrase: "foo-bar" gives foo at 0
  // and bar at 1, "don't" gives don and t. The slop is 0 unless the text sets it with "~".
  for (const Case& c : std::vector<Case>{{"foo-bar", {0, 1}, 0},
                                         {"don't", {0, 1}, 0},
                                         {"\"a b\"", {0, 1}, 0},
                                         {gap.c_str(), {0, 2}, 0},
                                         {"\"a b\"~2", {0, 1}, 2}}) {
    const PhraseQuery* q = phrase_of(c.text);
    ASSERT_NE(q, nullptr) << c.text;
    std::vector<size_t> offsets;
    for (const auto& [o, t] : q->phrase_terms()) offsets.push_back(o);
    EXPECT_EQ(offsets, c.offsets) << c.text;
    EXPECT_EQ(q->slop(), c.slop) << c.text;
  }
  auto prefix = parser_.parse_query("\"new yo\"*");
  ASSERT_TRUE(prefix);
  EXPECT_NE(dynamic_cast<PhrasePrefixQuery*>(prefix->get()), nullptr);
  // A bare word ending in "*" is the word alone.
  EXPECT_EQ(parsed("hello*"), hello);
}

TEST_F(QueryParserTest, OtherLeavesAndTrimming) {
  // Only a tree that is itself the empty clause is the empty query; a word without a term under
  // a sign or a boost, or beside another such word, leaves nothing but excluded clauses.
  const std::string only_excluding = "error: Invalid query: Only excluding terms given";
  // A boost of exactly 1 adds no wrapper, so ",^1" is still the bare empty clause, while "...^2"
  // is not. In the same way "+" leaves an empty clause as it is, but "-" makes it an excluding
  // one.
  for (const auto& [text, result] : std::vector<std::pair<std::string, std::string>>{
           {"", "EmptyQuery"},
           {"!!!", "EmptyQuery"},
           {"(!!!)", "EmptyQuery"},
           {"+...", "EmptyQuery"},
           {",^1", "EmptyQuery"},
           {"text:()", "EmptyQuery"},
           {"-...", only_excluding},
           {"...^2", only_excluding},
           {"-...^2", only_excluding},
           {"(!! ,)^3", only_excluding},
           {"!!! ,,", only_excluding},
           {"-hello ...", only_excluding},
       }) {
    EXPECT_EQ(parsed(text), result) << text;
  }
  // A boost over text that gives no term goes with it beside other clauses.
  EXPECT_EQ(parsed("hello ,^2"), parsed("hello ,"));
  // The empty group vanishes together with its boost and leaves one positive and one excluded
  // clause, so this is no query of exclusions alone.
  EXPECT_EQ(parsed("hello (!!)^2 -world"), parsed("hello !! -world"));
  EXPECT_EQ(parsed("*"), "AllQuery");
  EXPECT_EQ(parsed("num:5"), "TermQuery(" + Term::from_field_u64(Field(2), 5).debug_string() + ")");
  // "*" as a bound means no limit on that side, and the square bracket makes the lower bound 1
  // part of the range.
  auto range = parser_.parse_query("num:[1 TO *]");
  ASSERT_TRUE(range);
  auto* r = dynamic_cast<RangeQuery*>(range->get());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->upper_bound().is_unbounded());
  EXPECT_EQ(r->lower_bound().kind(), ByteBound::Kind::Included);
  // A JSON field accepts a range only when it is open at both ends here; the same field with the
  // bounds a and b gives an error in the next test.
  auto json_range = parser_.parse_query("attrs:[* TO *]");
  ASSERT_TRUE(json_range);
  auto* jr = dynamic_cast<RangeQuery*>(json_range->get());
  ASSERT_NE(jr, nullptr);
  EXPECT_TRUE(jr->lower_bound().is_unbounded() && jr->upper_bound().is_unbounded());
  // A path that is no field name searches the JSON default field with the whole name as path.
  QueryParser with_json(index_.schema(), {Field(0), Field(6)}, index_.index().tokenizers());
  auto json = with_json.parse_query("color.name:red");
  ASSERT_TRUE(json) << json.error().to_string();
  EXPECT_NE((*json)->debug_string().find("type=Json"), std::string::npos);
  EXPECT_NE(parsed("text:hello^2").find("Boost(query=TermQuery"), std::string::npos);
  EXPECT_EQ(parsed("text:hello^1"), "TermQuery(" + term(0, "hello") + ")");
}

TEST_F(QueryParserTest, ErrorsInOrderAndTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The num cases run into the limits of an unsigned 64-bit value: the minus sign counts as an
  // invalid digit, and the twenty nines exceed the maximum of 18446744073709551615. With num.x the
  // error depends on the clause: a range finds the field num and refuses the path, while a plain
  // literal reports the whole name as unknown.
  const std::vector<Case> cases = {
      {"a AND (", "Syntax Error: a AND ("},
      {"-hello", "Invalid query: Only excluding terms given"},
      {"nofield:x", "Field does not exist: 'nofield'"},
      {"num:abc", "Expected a valid integer: 'invalid digit found in string'"},
      {"num:-3", "Expected a valid integer: 'invalid digit found in string'"},
      {"num:99999999999999999999",
       "Expected a valid integer: 'number too large to fit in target type'"},
      {"score:1.2.3", "Expected a float value: '1.2.3'"},
      {"flag:yes", "Expected a bool value: 'provided string was not `true` or `false`'"},
      {"title:\"a b\"", "The field 'title' does not have positions indexed"},
      {"\"hello\"*",
       "The phrase '\"hello\"' does not produce at least two terms using the tokenizer "
       "'\"default\"'"},
      {"odd:x", "The tokenizer '\"nope\"' for the field '\"odd\"' is unknown"},
      {"count:[1 TO 2]", "The field 'count' is not declared as indexed"},
      {"text:[a TO b-c]",
       "Unsupported query: Range query boundary cannot have multiple tokens: \"b-c\"."},
      {"attrs:[a TO b]", "Unsupported query: Range query are not supported on json field."},
      {"num.x:[1 TO 2]", "Unsupported query: Json path is not supported for field \"num\""},
      {"[a TO b]", "Unsupported query: Range query need to target a specific field."},
      {"IN [a b]", "Unsupported query: Set query need to target a specific field."},
      {"num.x:5", "Field does not exist: 'num.x'"},
      // The leftmost failing leaf wins; excluding-only comes after everything else.
      {"num:x flag:y", "Expected a valid integer: 'invalid digit found in string'"},
      {"-num:x", "Expected a valid integer: 'invalid digit found in string'"},
      {"flag:y num:x", "Expected a bool value: 'provided string was not `true` or `false`'"},
  };
  // EXPECT keeps the loop going after a mismatch, and the query text in the message tells which
  // case it was.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.error) << c.text;
  // The list of default fields is empty, so a word without a field name has nowhere to go.
  QueryParser no_default(index_.schema(), {}, index_.index().tokenizers());
  EXPECT_EQ(parsed("hello", &no_default),
            "error: No default field declared and no field specified in query");
}

TEST_F(QueryParserTest, TypedLiteralErrorsInOrderAndTexts) {
  const std::string bad_date = "The date field has an invalid format";
  const std::string bad_ip = "The ip field is malformed: invalid IP address syntax";
  struct Case {
    std::string text;
    std::string error;
  };
  // The base64 errors give the offending byte in decimal and its offset from 0: 36 is "$" at
  // offset 2 of "ab$d". In "AB==" two characters carry 12 bits for one byte, and the 4 spare bits
  // of B, whose value is 1, are 0001 and not zero; in "AAB=" the 2 spare bits are 01.
  const std::vector<Case> cases = {
      {"when:yesterday", bad_date},
      {"when:\"2020-13-01T00:00:00Z\"", bad_date},
      {"when:\"2020-01-01T00:00:00\"", bad_date},  // no offset
      {"tag:a/b", "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {"data:abc", "Expected base64: 'Invalid input length.'"},
      {"data:ab$d", "Expected base64: 'Invalid symbol 36, offset 2.'"},
      {"data:AB-_", "Expected base64: 'Invalid symbol 45, offset 2.'"},  // URL-safe alphabet
      {"data:AAA=A===", "Expected base64: 'Invalid symbol 61, offset 3.'"},
      // Spare low bits of the last character must be zero.
      {"data:AB==", "Expected base64: 'Invalid last symbol 66, offset 1.'"},
      {"data:AAB=", "Expected base64: 'Invalid last symbol 66, offset 2.'"},
      {"ip:1.2.3", bad_ip},
      {"ip:300.1.1.1", bad_ip},
      {"ip:\"1::2::3\"", bad_ip},
      // The same parsers for range bounds and set elements.
      {"when:[2020-01-01T00:00:00Z TO soon]", bad_date},
      {"ip:[1.2.3.4 TO 1.2.3]", bad_ip},
      {"data:[AAAA TO abc]", "Expected base64: 'Invalid input length.'"},
      {"tag:[/a TO b]", "The facet field is malformed: Failed to parse the facet string: 'b'"},
      {"ip: IN [1.2.3.4 nope]", bad_ip},
      // JSON fields: the tokenizer must exist, and several tokens need positions.
      {"odd_attrs.k:v", "The tokenizer '\"nope\"' for the field '\"odd_attrs\"' is unknown"},
      {"freq_attrs.k:\"a b\"", "The field 'freq_attrs' does not have positions indexed"},
      {"text:*", "Unsupported query: Exists query are not supported."},
      // The leftmost failing leaf wins, wherever it sits in the tree.
      {"ip:x when:y", bad_ip},
      {"when:y ip:x", bad_date},
      {"data:abc tag:x when:y", "Expected base64: 'Invalid input length.'"},
      {"tag:x data:abc", "The facet field is malformed: Failed to parse the facet string: 'x'"},
      {"(hello OR -when:y) -ip:x", bad_date},
      {"-(odd_attrs.k:v) data:abc",
       "The tokenizer '\"nope\"' for the field '\"odd_attrs\"' is unknown"},
  };
  // Where a text has several bad leaves, the expected error also fixes the order of conversion:
  // "ip:x when:y" must report the address and the swapped text the date.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.error) << c.text;
  // The lower bound of the failing date range is a valid one.
  EXPECT_NE(parsed("when:[2020-01-01T00:00:00Z TO *]").find("RangeQuery"), std::string::npos);
}

TEST_F(QueryParserTest, TypedLiteralsBuildTheirTerms) {
  using Bytes = std::vector<uint8_t>;
  // Returns the value bytes of a query that is a single term. Failures come back as marker bytes,
  // so they show up as a mismatch in the table: 0xEE and the error kind if parsing failed, 0xEF if
  // the query is not a TermQuery.
  auto value_of = [&](std::string_view text) -> Bytes {
    auto q = parser_.parse_query(text);
    if (!q) return {0xEE, static_cast<uint8_t>(q.error().kind())};
    auto* term = dynamic_cast<const TermQuery*>(q->get());
    if (term == nullptr) return {0xEF};
    const auto v = term->term().value().value_bytes();
    // Copies the bytes out while q still owns the query they come from.
    return Bytes(v.begin(), v.end());
  };
  // The expected bytes go through the same term encoding as the parsed ones, so these cases check
  // the instant and not the byte layout. The arguments must form a valid date, as the result is
  // dereferenced unchecked.
  auto date_bytes = [](int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                       unsigned second) {
    const Term t = Term::from_field_date(
        Field(8), *kestrow_common::DateTime::from_utc(year, month, day, hour, minute, second));
    const auto v = t.value().value_bytes();
    return Bytes(v.begin(), v.end());
  };
  auto mapped = [](std::initializer_list<uint8_t> v4) {
    Bytes b(10, 0);
    b.push_back(0xFF);
    b.push_back(0xFF);
    b.insert(b.end(), v4);
    return b;
  };
  Bytes loopback(16, 0);
  loopback[15] = 1;
  struct Case {
    std::string text;
    Bytes value;
  };
  // The offset is subtracted, so 10:00:30 at +02:00 becomes 08:00:30 in UTC. The fraction .999 is
  // cut off, not rounded up to second 31. A facet path loses its leading slash, and the slash
  // between its parts becomes a zero byte.
  const std::vector<Case> cases = {
      // The instant in UTC, whole seconds.
      {"when:\"2020-01-01T10:00:30+02:00\"", date_bytes(2020, 1, 1, 8, 0, 30)},
      {"when:\"2020-01-01T08:00:30.999Z\"", date_bytes(2020, 1, 1, 8, 0, 30)},
      {"tag:/a/b", Bytes{'a', 0, 'b'}},
      {"data:aGVsbG8=", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"data:AA==", Bytes{0}},
      {"data:+/8=", Bytes{0xFB, 0xFF}},
      {"ip:1.2.3.4", mapped({1, 2, 3, 4})},
      {"ip:\"::ffff:1.2.3.4\"", mapped({1, 2, 3, 4})},
      {"ip:\"::1\"", loopback},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
}

TEST_F(QueryParserTest, FieldBoostsAndSeveralDefaultFields) {
  QueryParser parser(index_.schema(), {Field(0), Field(1)}, index_.index().tokenizers());
  auto boosts = [&](std::string_view text) {
    auto q = parser.parse_query(text);
    EXPECT_TRUE(q) << text;
    std::vector<std::string> out;
    if (!q) return out;
    auto* boolean = dynamic_cast<const BooleanQuery*>(q->get());
    // A query that is not a BooleanQuery comes back as its whole debug text, which is how the
    // single-field case below can compare the complete term query.
    if (boolean == nullptr) return std::vector<std::string>{(*q)->debug_string()};
    for (const auto& [occur, clause] : boolean->clauses()) {
      const std::string d = clause->debug_string();
      // The outermost boost is printed last, so the search from the end finds it even when boosts
      // are nested. The closing parenthesis stays in the result, hence "boost=2)".
      out.push_back(d.rfind("Boost(", 0) == 0 ? d.substr(d.rfind("boost=")) : "none");
    }
    return out;
  };
  // One literal per default field, each a Should clause of its own.
  EXPECT_EQ(boosts("hello"), (std::vector<std::string>{"none", "none"}));
  // Takes effect for texts parsed from now on and leaves the clause of field 0 without a boost.
  parser.set_field_boost(Field(1), 2.0f);
  EXPECT_EQ(boosts("hello"), (std::vector<std::string>{"none", "boost=2)"}));
  // A boost within the f32 epsilon of 1 is no boost at all.
  parser.set_field_boost(Field(1), 1.0f + 1e-8f);
  // As a float, 1 + 1e-8 is exactly 1, because the next larger float is about 1.2e-7 away. The
  // call also replaces the boost of 2 set before.
  EXPECT_EQ(boosts("hello"), (std::vector<std::string>{"none", "none"}));
  parser.set_field_boost(Field(0), 0.5f);
  // A named field takes the place of the defaults: only field 1 is searched, and the boost of
  // field 0 has no part in it.
  EXPECT_EQ(boosts("title:hello"),
            (std::vector<std::string>{"TermQuery(" + term(1, "hello") + ")"}));
  EXPECT_EQ(boosts("hello"), (std::vector<std::string>{"boost=0.5)", "none"}));
}

TEST_F(QueryParserTest, RepeatsOfAWordMergeIntoOneBoostedClause) {
  // Lists the clauses with their occur and debug text. A result that is not a BooleanQuery gives
  // an empty list, so a comparison with expected clauses fails instead of dereferencing null.
  const auto clauses = [&](std::string_view text, const QueryParser* parser = nullptr) {
    auto q = (parser ? *parser : parser_).parse_query(text);
    EXPECT_TRUE(q) << text;
    std::vector<std::pair<Occur, std::string>> out;
    auto* boolean = q ? dynamic_cast<const BooleanQuery*>(q->get()) : nullptr;
    if (boolean == nullptr) return out;
    for (const auto& [occur, clause] : boolean->clauses()) {
      out.emplace_back(occur, clause->debug_string());
    }
    return out;
  };
  const std::string a = "TermQuery(" + term(0, "a") + ")";
  const std::string b = "TermQuery(" + term(0, "b") + ")";
  using enum Occur;
  using Clauses = std::vector<std::pair<Occur, std::string>>;
  // "A" is lowercased to the same term, so three of the four words merge into a boost of 3. The
  // merged clause stands where the word first appeared, ahead of b.
  EXPECT_EQ(clauses("a b A a"),
            (Clauses{{Should, "Boost(query=" + a + ", boost=3)"}, {Should, b}}));
  // Repeats merge only within the same occur: the two Must clauses give a boost of 2, the plain
  // "a" stays a Should clause of its own. Excluded clauses don't score, so the second "-b" simply
  // disappears without a boost.
  EXPECT_EQ(clauses("+a +a a -b -b"),
            (Clauses{{Must, "Boost(query=" + a + ", boost=2)"}, {Should, a}, {MustNot, b}}));
  QueryParser conjunction = parser_;
  conjunction.set_conjunction_by_default();
  EXPECT_EQ(clauses("a a", &conjunction), (Clauses{{Must, "Boost(query=" + a + ", boost=2)"}}));
  // Only the same boosts merge; phrases merge like words, inside nested clauses too.
  EXPECT_EQ(
      clauses("a^2 a a^2"),
      (Clauses{{Should, "Boost(query=Boost(query=" + a + ", boost=2), boost=2)"}, {Should, a}}));
  // The two phrases in the parentheses merge inside their own clause. The quoted phrase has the
  // same words but a slop of 1 and sits one level higher, so it stays separate and gets no boost.
  const auto nested = clauses("(foo-bar foo-bar) \"foo bar\"~1");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_NE(nested[0].second.find("BooleanQuery { subqueries: [(Should, Boost(query=Phrase"),
            std::string::npos)
      << nested[0].second;
  EXPECT_EQ(nested[1].second.find("Boost"), std::string::npos) << nested[1].second;

  // A word given a thousand times is one clause, and twice it scores exactly twice its score.
  std::string thousand;
  for (int k = 0; k < 1000; ++k) thousand += "york new ";
  // Two thousand words come down to one clause for york and one for new.
  EXPECT_EQ(clauses(thousand).size(), 2u);
  const core::Searcher searcher =
      index_.searcher({{kestrow::testing::text_doc(Field(0), "new york city"),
                        kestrow::testing::text_doc(Field(0), "york new york"),
                        kestrow::testing::text_doc(Field(0), "new jersey")}});
  // Collects doc ids and scores and drops the segment number, which is enough because the searcher
  // has just one segment.
  const auto scores = [&](std::string_view text) {
    auto q = parser_.parse_query(text);
    EXPECT_TRUE(q) << text;
    std::vector<std::pair<DocId, float>> out;
    const auto found = testing::hits(**q, searcher, true);
    EXPECT_TRUE(found.has_value());
    for (const auto& h : found.value_or(std::vector<testing::Hit>{})) {
      out.emplace_back(h.doc, h.score);
    }
    return out;
  };
  auto doubled = scores("york");
  // Doubling a float is exact as long as it does not overflow, so the scores can be compared for
  // equality without a tolerance.
  for (auto& [doc, score] : doubled) score *= 2;
  EXPECT_EQ(scores("york york"), doubled);
}

TEST_F(QueryParserTest, ParsedQueriesSearch) {
  const core::Searcher searcher =
      index_.searcher({{kestrow::testing::text_doc(Field(0), "new york city"),
                        kestrow::testing::text_doc(Field(0), "york new"),
                        kestrow::testing::text_doc(Field(0), "new jersey")}});
  auto docs = [&](std::string_view text) {
    auto q = parser_.parse_query(text);
    EXPECT_TRUE(q) << text;
    return testing::docs_of(**q, searcher);
  };
  // Word order matters in a phrase: doc 1 holds both words, but as "york new". The prefix phrase
  // below likewise needs a word starting with "yo" right after "new".
  EXPECT_EQ(docs("\"new york\""), std::vector<DocId>{0});
  EXPECT_EQ(docs("\"new yo\"*"), std::vector<DocId>{0});
  // York is in docs 0 and 1, and the exclusion of city removes doc 0.
  EXPECT_EQ(docs("york -city"), std::vector<DocId>{1});
  // The range takes in j and leaves out o. Of the indexed words jersey and new fall within it, and
  // new occurs in all three docs.
  EXPECT_EQ(docs("text:[j TO o}"), (std::vector<DocId>{0, 1, 2}));
  EXPECT_EQ(docs("text: IN [jersey city]"), (std::vector<DocId>{0, 2}));
  QueryParser fuzzy = parser_;
  // Set on a copy, so that parser_ keeps matching exactly. The misspelled "jersy" is one inserted
  // letter away from "jersey" and therefore finds doc 2.
  fuzzy.set_field_fuzzy(Field(0), Fuzzy{false, 1, true});
  auto q = fuzzy.parse_query("jersy");
  ASSERT_TRUE(q);
  EXPECT_EQ(testing::docs_of(**q, searcher), std::vector<DocId>{2});
}

TEST_F(QueryParserTest, NestingUpToTheGrammarsCapParsesConvertsAndSearches) {
  using kestrow_query_grammar::query_grammar::MAX_NESTING_DEPTH;
  const core::Searcher searcher =
      index_.searcher({{kestrow::testing::text_doc(Field(0), "new york city"),
                        kestrow::testing::text_doc(Field(0), "york new"),
                        kestrow::testing::text_doc(Field(0), "new jersey")}});
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '(') + std::string(inner) + std::string(depth, ')');
  };
  // Each round opens two levels, one for NOT and one for the parenthesis, so half the cap in
  // rounds, 50 of 100, reaches it exactly. This works out only while the cap is even.
  std::string nots;
  for (size_t i = 0; i < MAX_NESTING_DEPTH / 2; ++i) nots += "NOT (";
  const std::string mixed = nots + "city" + std::string(MAX_NESTING_DEPTH / 2, ')');
  struct Case {
    std::string text;
    std::vector<DocId> docs;
  };
  // The second case wraps 99 levels around words that have parentheses of their own, which makes
  // 100. In the third, an odd number of negations would exclude city and with it doc 0, so finding
  // docs 0 and 1 shows that they cancel out.
  const std::vector<Case> at_cap = {
      {nested(MAX_NESTING_DEPTH, "york -city"), {1}},
      {nested(MAX_NESTING_DEPTH - 1, "(york) (jersey)"), {0, 1, 2}},
      // NOT levels count with the parentheses; fifty negations of "city" leave it positive.
      {"york " + mixed, {0, 1}},
  };
  for (const Case& c : at_cap) {
    auto q = parser_.parse_query(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().to_string();
    EXPECT_EQ(testing::docs_of(**q, searcher), c.docs) << c.text;
  }
  // Past the cap the error says so, also where the text is broken beyond the cap too.
  for (const std::string& text :
       {nested(MAX_NESTING_DEPTH + 1, "york -city"), nested(MAX_NESTING_DEPTH, "(york) (jersey)"),
        "york NOT " + mixed, std::string(MAX_NESTING_DEPTH + 1, '(') + "york",
        std::string(100'000, '(')}) {
    // The closed texts each go one level too far, to 101. The last two never close their
    // parentheses, yet the depth is what gets reported, and the 100,000 levels must end in this
    // error as well. The message prints only the first 120 characters of such texts.
    EXPECT_EQ(parsed(text),
              "error: Unsupported query: The query is nested too deeply (more than 100 levels of "
              "parentheses and NOT)")
        << text.substr(0, 120);
  }
  // With exactly 100 open parentheses the depth is still allowed, so here the missing closing ones
  // are reported as a syntax error.
  EXPECT_EQ(parsed(std::string(MAX_NESTING_DEPTH, '(') + "york"),
            "error: Syntax Error: " + std::string(MAX_NESTING_DEPTH, '(') + "york");
}

}  // namespace
}  // namespace kestrow::search::query::query_parser
