// Term-set queries over real segments: grouping and duplicates, one and several fields with their
// scores, unindexed fields, and the set automaton on its own.
#include "kestrow/search/query/term_set_query.h"

#include <gtest/gtest.h>

#include "query_index_fixture.h"

namespace kestrow::search::query {
using formats::query::DocId;
using formats::query::TERMINATED;
namespace {

using documents::schema::Field;
using documents::schema::Term;

// Checks how a set of terms is grouped by field, matched and scored, using an index with two text
// fields and a numeric one. The tests address fields by number, so the order of the add calls in
// make_schema must stay as it is: 0 is "a", 1 is "b" and 2 is "n". The scoring test feeds
// documents to index_ to get a searcher, while the refusal test needs no more than its schema. The
// automaton test at the end works without the fixture.
class TermSetQueryTest : public ::testing::Test {
 protected:
  TermSetQueryTest() : index_(make_schema()) {}

  // Static because the constructor calls it to initialise index_, before the fixture is complete.
  static documents::schema::Schema make_schema() {
    documents::schema::SchemaBuilder b;
    documents::schema::TextOptions text;
    text.indexing = documents::schema::TextFieldIndexing{
        "default", true, documents::schema::IndexRecordOption::Basic};
    b.add_text_field("a", text);
    b.add_text_field("b", text);
    documents::schema::NumericOptions stored;
    // The field is stored and not indexed, which is what the refusal test relies on.
    stored.stored = true;
    b.add_field({"n", documents::schema::FieldType::u64(stored)});
    return std::move(b).build();
  }
  Term a(const char* s) const { return Term::from_field_text(Field(0), s); }
  Term b(const char* s) const { return Term::from_field_text(Field(1), s); }

  testing::QueryIndex index_;
};

TEST_F(TermSetQueryTest, FieldsScoresAndDuplicates) {
  std::vector<documents::schema::KestrowDocument> docs(5);
  docs[0].add_text(Field(0), "red");
  docs[1].add_text(Field(0), "green");
  docs[2].add_text(Field(1), "red");
  docs[3].add_text(Field(0), "blue");
  docs[4].add_text(Field(1), "green");
  const core::Searcher searcher = index_.searcher({docs});

  const TermSetQuery one({a("red"), a("green"), a("red"), a("purple")});
  // Four terms with "red" given twice leave three keys. "purple" stays among them although no
  // document holds it, as grouping does not consult the index.
  EXPECT_EQ(one.terms_map().at(Field(0)).size(), 3u);
  auto w = one.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(w);
  auto s = (*w)->scorer(searcher.segment_reader(0), 3.0f);
  ASSERT_TRUE(s);
  std::vector<std::pair<DocId, float>> got;
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance())
    got.emplace_back(d, (*s)->score());
  // With a single field each match scores the boost, 3.
  EXPECT_EQ(got, (std::vector<std::pair<DocId, float>>{{0, 3.0f}, {1, 3.0f}}));

  const TermSetQuery two({b("green"), a("red"), b("red")});
  EXPECT_EQ(two.terms_map().size(), 2u);
  auto w2 = two.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(w2);
  auto s2 = (*w2)->scorer(searcher.segment_reader(0), 3.0f);
  ASSERT_TRUE(s2);
  got.clear();
  for (DocId d = (*s2)->doc(); d != TERMINATED; d = (*s2)->advance())
    got.emplace_back(d, (*s2)->score());
  // With terms in two fields each match scores 1, even though the same boost of 3 was passed.
  EXPECT_EQ(got, (std::vector<std::pair<DocId, float>>{{0, 1.0f}, {2, 1.0f}, {4, 1.0f}}));

  EXPECT_EQ(testing::docs_of(TermSetQuery({}), searcher), std::vector<DocId>{});
  size_t reported = 0;
  two.query_terms([&](const Term&, bool positions) {
    EXPECT_FALSE(positions);
    ++reported;
  });
  EXPECT_EQ(reported, 3u);
}

TEST_F(TermSetQueryTest, UnindexedFieldIsRefused) {
  auto w = TermSetQuery({Term::from_field_u64(Field(2), 1)})
               .weight(ScoringMode::disabled_from_schema(index_.schema()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Schema error: 'Field \"n\" is not indexed.'");
}

TEST(SetDfaWrapper, AcceptsExactlyTheKeys) {
  auto set = SetDfaWrapper::from_sorted_keys({{'a', 'b'}, {'a', 'b', 'c'}, {'b'}});
  ASSERT_TRUE(set);
  // Returns whether the bytes read so far form a key, and whether a key can still be reached. "a"
  // is just a prefix, so (false, true); "abcd" has run past "abc", so both are false.
  auto walk = [&](std::string_view s) {
    auto st = set->start();
    for (char c : s) st = set->accept(st, static_cast<uint8_t>(c));
    return std::pair(set->is_match(st), set->may_match(st));
  };
  EXPECT_EQ(walk("ab"), std::pair(true, true));
  EXPECT_EQ(walk("a"), std::pair(false, true));
  EXPECT_EQ(walk("abcd"), std::pair(false, false));
  EXPECT_EQ(walk("c"), std::pair(false, false));
  // Keys out of order are refused, not sorted, so callers must sort them first.
  EXPECT_FALSE(SetDfaWrapper::from_sorted_keys({{'b'}, {'a'}}));
}

}  // namespace
}  // namespace kestrow::search::query
