// Fuzzy term queries over real segments: the matches equal a brute-force edit-distance filter over
// the dictionary; distance and transposition cases; the errors of non-string terms and distances;
// the automaton weight's explanation.
#include "kestrow/search/query/fuzzy_term_query.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "kestrow/documents/schema/json_term_writer.h"
#include "kestrow/search/query/automaton_weight.h"
#include "kestrow/search/query/fuzzy/builder_cache.h"
#include "levenshtein_test_support.h"
#include "query_index_fixture.h"

namespace kestrow::search::query {
using formats::query::DocId;
using formats::query::TERMINATED;
namespace {

using documents::schema::Field;
using documents::schema::Term;
using testing::docs_of;

// Indexes small documents, runs fuzzy term queries over them and compares the matching doc ids,
// scores and error texts with expected ones. FuzzySchema keeps the schema together with its field
// handles; the fixture builds an index from it and turns a word list into a searcher, where a
// word's position in the list is its doc id. Expectations are hand-written or come from EditTable.
// The last two tests need no index: one requests an automaton builder from several threads, the
// other checks upper bounds of byte prefixes.
struct FuzzySchema {
  documents::schema::Schema schema;
  Field word, num, json;
};

FuzzySchema fuzzy_schema() {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions text;
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  const Field word = b.add_text_field("word", text);
  documents::schema::NumericOptions indexed;
  indexed.indexed = true;
  const Field num = b.add_field({"num", documents::schema::FieldType::u64(indexed)});
  documents::schema::JsonObjectOptions json_options;
  json_options.indexing = text.indexing;
  const Field json =
      b.add_field({"attrs", documents::schema::FieldType::json_object(json_options)});
  return {std::move(b).build(), word, num, json};
}

class FuzzyTermQueryTest : public ::testing::Test {
 protected:
  FuzzyTermQueryTest() : fields_(fuzzy_schema()), index_(fields_.schema) {}

  // Adds one document per word in list order. The expected id lists below rely on this: doc 2 is
  // the third word.
  core::Searcher searcher_of(const std::vector<std::string>& words) {
    std::vector<documents::schema::KestrowDocument> docs;
    for (const std::string& w : words) docs.push_back(kestrow::testing::text_doc(fields_.word, w));
    return index_.searcher({docs});
  }
  Term word(std::string_view text) const { return Term::from_field_text(fields_.word, text); }

  // Must stay declared before index_: members are initialized in declaration order, and index_ is
  // constructed from fields_.schema.
  FuzzySchema fields_;
  testing::QueryIndex index_;
};

TEST_F(FuzzyTermQueryTest, DistanceAndTranspositionCases) {
  // Seen from "abcd", the words are: itself, a swap, a deletion, a substitution, an insertion, an
  // unrelated word and two insertions.
  const std::vector<std::string> words = {"abcd", "bacd", "abd", "abxd", "abcde", "xyz", "abcdxy"};
  const core::Searcher searcher = searcher_of(words);
  struct Case {
    const char* text;
    uint8_t distance;
    bool transposition;
    bool prefix;
    std::vector<DocId> expected;
  };
  // In the prefix rows, "bacd" (doc 1) starts with "bac", one swap from "abc", so it matches at
  // distance 1 with transposition and drops out without it. "abd" matches either way by one
  // substitution.
  const std::vector<Case> cases = {
      {"abcd", 0, false, false, {0}},
      {"abcd", 0, true, false, {0}},
      // A swap of adjacent characters: one edit with transposition, two without.
      {"abcd", 1, true, false, {0, 1, 2, 3, 4}},
      {"abcd", 1, false, false, {0, 2, 3, 4}},
      {"abcd", 2, false, false, {0, 1, 2, 3, 4, 6}},
      // The prefix form: terms that begin with a text within the distance.
      {"abc", 0, false, true, {0, 4, 6}},
      {"abc", 1, true, true, {0, 1, 2, 3, 4, 6}},
      {"abc", 1, false, true, {0, 2, 3, 4, 6}},
      {"zz", 0, false, true, {}},
  };
  for (const Case& c : cases) {
    const FuzzyTermQuery q =
        c.prefix ? FuzzyTermQuery::new_prefix(word(c.text), c.distance, c.transposition)
                 : FuzzyTermQuery(word(c.text), c.distance, c.transposition);
    EXPECT_EQ(docs_of(q, searcher), c.expected)
        << c.text << " d=" << int{c.distance} << " t=" << c.transposition << " p=" << c.prefix;
  }
}

TEST_F(FuzzyTermQueryTest, MatchesEqualABruteForceFilterOverTheDictionary) {
  using fuzzy::testing::Chars;
  const Chars alphabet = {U'a', U'b', U'c', U'd', U'\u00e9'};
  std::mt19937 rng(7);
  // Parallel lists: chars[d] holds the code points of the word indexed as doc d. Repeated words
  // are kept, and each copy is expected as its own match.
  std::vector<Chars> chars;
  std::vector<std::string> words;
  while (words.size() < 300) {
    Chars w = fuzzy::testing::random_text(rng, alphabet, 6);
    // Only indexed words have to be nonempty; the query text drawn below may be empty.
    if (w.empty()) continue;
    chars.push_back(w);
    words.push_back(fuzzy::testing::utf8(w));
  }
  const core::Searcher searcher = searcher_of(words);
  for (int round = 0; round < 60; ++round) {
    const Chars text = fuzzy::testing::random_text(rng, alphabet, 5);
    // The periods 3, 2 and 5 share no factor, so 60 rounds cover every combination: each pair of
    // distance and transposition gets 10 rounds, 4 as prefix and 6 as whole-term queries.
    const auto distance = static_cast<uint8_t>(round % 3);
    const bool transposition = round % 2 == 0;
    const bool prefix = round % 5 < 2;
    std::vector<DocId> expected;
    // Walking ids upwards leaves the expected list in ascending order, as the comparison with
    // docs_of is order-sensitive.
    for (DocId d = 0; d < chars.size(); ++d) {
      const fuzzy::testing::EditTable table(text, chars[d], transposition);
      if ((prefix ? table.best_prefix_of_b() : table.whole()) <= distance) expected.push_back(d);
    }
    const std::string utf8 = fuzzy::testing::utf8(text);
    const FuzzyTermQuery q = prefix
                                 ? FuzzyTermQuery::new_prefix(word(utf8), distance, transposition)
                                 : FuzzyTermQuery(word(utf8), distance, transposition);
    ASSERT_EQ(docs_of(q, searcher), expected) << q.debug_string();
  }
}

TEST_F(FuzzyTermQueryTest, RefusedTermsAndDistances) {
  // A schema is enough to request a weight with scoring disabled, so this test indexes no
  // documents.
  const ScoringMode mode = ScoringMode::disabled_from_schema(index_.schema());
  // Builds a JSON term under path "a" whose type code is I64, to reach the check on the path's
  // type rather than the one on the field's.
  auto json_i64 = [&] {
    Term t = Term::with_capacity(16);
    documents::core::json_utils::JsonTermWriter writer =
        documents::core::json_utils::JsonTermWriter::from_field_and_json_path(fields_.json, "a",
                                                                              false, t);
    writer.close_path_and_set_type(documents::schema::Type::I64);
    // The explicit length 8 is needed because the value contains zero bytes; without it the view
    // would end at the first one.
    t.append_bytes(std::string_view("\x80\0\0\0\0\0\0\x01", 8));
    return t;
  };
  struct Case {
    Term term;
    uint8_t distance;
    std::string error;
  };
  // Each case breaks one rule only: the distance cases use a valid string term, the term cases an
  // allowed distance. 3 is the first refused distance and 255 the largest a uint8_t holds. The
  // last two word-field terms carry bytes that are not valid UTF-8, 0xC3 being a lead byte with no
  // continuation.
  const std::vector<Case> cases = {
      {word("abc"), 3,
       "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a value "
       "less than 3'"},
      {word("abc"), 255,
       "An invalid argument was passed: 'Levenshtein distance of 255 is not allowed. Choose a "
       "value less than 3'"},
      {Term::from_field_u64(fields_.num, 5), 1,
       "An invalid argument was passed: 'The fuzzy term query requires a string term.'"},
      {Term::from_field_bytes(fields_.word, std::vector<uint8_t>{0xFF, 0xFE}), 1,
       "An invalid argument was passed: 'The fuzzy term query requires a string term.'"},
      {Term::with_bytes_and_field_and_payload(documents::schema::Type::Str, fields_.word,
                                              std::vector<uint8_t>{0xC3}),
       1, "An invalid argument was passed: 'The fuzzy term query requires a string term.'"},
      {json_i64(), 1,
       "An invalid argument was passed: 'The fuzzy term query requires a string path type for a "
       "json term. Found I64'"},
  };
  for (const Case& c : cases) {
    // The constructor accepts any term and distance; the error comes out of weight().
    auto weight = FuzzyTermQuery(c.term, c.distance, true).weight(mode);
    ASSERT_FALSE(weight) << c.term.debug_string();
    EXPECT_EQ(weight.error().to_string(), c.error);
  }
}

TEST_F(FuzzyTermQueryTest, AJsonStringTermMatchesWithinItsPathOnly) {
  // The same value is stored under two paths, "a" in doc 0 and "b" in doc 1, so a match that
  // strays from its path shows up as the wrong id.
  std::vector<documents::schema::KestrowDocument> docs(2);
  docs[0].add_object(fields_.json, documents::schema::document::Object{
                                       {"a", documents::schema::document::OwnedValue("house")}});
  docs[1].add_object(fields_.json, documents::schema::document::Object{
                                       {"b", documents::schema::document::OwnedValue("house")}});
  const core::Searcher searcher = index_.searcher_written(docs);
  auto json_term = [&](std::string_view path, std::string_view value) {
    Term t = Term::with_capacity(32);
    documents::core::json_utils::JsonTermWriter writer =
        documents::core::json_utils::JsonTermWriter::from_field_and_json_path(fields_.json, path,
                                                                              false, t);
    // Path and type code have to be in the term before the value bytes are appended behind them.
    writer.close_path_and_set_type(documents::schema::Type::Str);
    t.append_bytes(value);
    return t;
  };
  struct Case {
    const char* path;
    const char* text;
    uint8_t distance;
    std::vector<DocId> expected;
  };
  // "hose" is one insertion from "house", while "hoe" needs two, so it fails at distance 1. Path
  // "c" exists in no document: its term is one edit from the stored ones in the path byte alone,
  // yet must match nothing.
  const std::vector<Case> cases = {
      {"a", "hose", 1, {0}},
      {"b", "hose", 1, {1}},
      // The text is compared with path and type code: "b\0shouse" is two edits from "a\0shose",
      // and only the bounds of the stream to the path keep it out.
      {"a", "hose", 2, {0}},
      {"a", "hose", 0, {}},
      {"a", "hoe", 1, {}},
      {"c", "house", 1, {}},
  };
  for (const Case& c : cases) {
    const FuzzyTermQuery q(json_term(c.path, c.text), c.distance, true);
    EXPECT_EQ(docs_of(q, searcher), c.expected)
        << c.path << ":" << c.text << " d=" << int{c.distance};
  }

  // The type code is Str here, so the term passes the path type check and fails only when its
  // value, a lone lead byte, is converted to text.
  const FuzzyTermQuery broken(json_term("a", "\xC3"), 1, true);
  auto weight = broken.weight(ScoringMode::disabled_from_schema(index_.schema()));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().to_string(),
            "An invalid argument was passed: 'Failed to convert json term value bytes to utf8 "
            "string.'");
}

TEST_F(FuzzyTermQueryTest, ExplainAndConstantScores) {
  // "mouse" and "horse" are each one substitution from "house"; "cat" is out of reach.
  const core::Searcher searcher = searcher_of({"house", "mouse", "horse", "cat"});
  const FuzzyTermQuery q(word("house"), 1, true);
  auto weight = q.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight);
  auto e = (*weight)->explain(searcher.segment_reader(0), 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "AutomatonScorer");
  EXPECT_EQ(e->value(), 1.0f);
  // Doc 3 is "cat", which is in the segment but does not match; explain reports that with the same
  // "does not exist" error.
  auto missing = (*weight)->explain(searcher.segment_reader(0), 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "An invalid argument was passed: 'Document does not exist'");
  // The boost becomes the score of every match: "house" at distance 0 and "mouse" at distance 1
  // both get 2.5.
  auto scorer = (*weight)->scorer(searcher.segment_reader(0), 2.5f);
  ASSERT_TRUE(scorer);
  std::vector<std::pair<DocId, float>> got;
  // A new scorer already stands on its first match, so doc() is read before the first advance();
  // advancing first would lose doc 0.
  for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) {
    got.emplace_back(d, (*scorer)->score());
  }
  EXPECT_EQ(got, (std::vector<std::pair<DocId, float>>{{0, 2.5f}, {1, 2.5f}, {2, 2.5f}}));
  auto count = q.count(searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
}

TEST(FuzzyBuilderCache, ConcurrentFirstUsersShareOneBuilder) {
  std::vector<const fuzzy::LevenshteinAutomatonBuilder*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own preallocated slot, so no lock is needed. The index is captured by
    // value because the loop changes it while threads run.
    threads.emplace_back([&seen, i] { seen[i] = &fuzzy::levenshtein_builder(2, false); });
  }
  // The joins must come before the read below: they make the threads' writes visible and end their
  // use of the vector.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(PrefixUpperBound, TrailingFfBytes) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    Bytes prefix;
    // No value means that no byte string lies above all strings with this prefix, so the range has
    // no upper end.
    std::optional<Bytes> bound;
  };
  // The bound is the prefix without its trailing 0xFF bytes and with its last remaining byte
  // raised by one: {'a', 0xFE, 0xFF, 0xFF} shortens to {'a', 0xFE} and becomes {'a', 0xFF}. If
  // nothing remains to raise, as with all 0xFF or an empty prefix, there is no bound.
  const std::vector<Case> cases = {
      {{'a', 'b'}, Bytes{'a', 'c'}},
      {{'a', 0xFF}, Bytes{'b'}},
      {{'a', 0xFE, 0xFF, 0xFF}, Bytes{'a', 0xFF}},
      {{0xFF, 0xFF}, std::nullopt},
      {{}, std::nullopt},
      {{'j', 0x00}, Bytes{'j', 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(prefix_upper_bound(c.prefix), c.bound);
}

}  // namespace
}  // namespace kestrow::search::query
