// Phrase-prefix queries over real segments: matches of both head forms, the gap before the prefix,
// the bound of 50 expansions, the prefix-only range form, scores and terms.
#include "kestrow/search/query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "kestrow/search/query/range_query.h"
#include "query_index_fixture.h"

namespace kestrow::search::query {
using formats::query::DocId;
namespace {

using documents::schema::Field;
using documents::schema::Term;
using testing::docs_of;

// The fixture's schema holds one text field, and searcher_of puts its texts into one segment, so a
// DocId in the expected lists is the index of a text in the argument. field_ is fixed at 0 and has
// to stay the id of the first field that make_schema adds.
class PhrasePrefixQueryTest : public ::testing::Test {
 protected:
  PhrasePrefixQueryTest() : index_(make_schema()) {}

  static documents::schema::Schema make_schema() {
    documents::schema::SchemaBuilder b;
    documents::schema::TextOptions text;
    // Positions have to be indexed: matching an exact word followed by a prefix compares where the
    // two stand in the document, not just whether both occur.
    text.indexing = documents::schema::TextFieldIndexing{
        "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
    b.add_text_field("text", text);
    return std::move(b).build();
  }
  core::Searcher searcher_of(const std::vector<std::string>& texts) {
    std::vector<documents::schema::KestrowDocument> docs;
    for (const std::string& t : texts) docs.push_back(kestrow::testing::text_doc(field_, t));
    return index_.searcher({docs});
  }
  // "big new yo*" or with explicit offsets.
  PhrasePrefixQuery query(const std::vector<std::pair<size_t, std::string>>& words) {
    PhraseTerms terms;
    for (const auto& [o, w] : words) terms.emplace_back(o, Term::from_field_text(field_, w));
    return PhrasePrefixQuery(std::move(terms));
  }
  // Gives the words consecutive offsets from 0, since list.size() is read before the new word is
  // added: "big new yo" becomes (0, big), (1, new), (2, yo). The word with the highest offset is
  // the one the query takes as its prefix.
  PhrasePrefixQuery query(const std::string& words) {
    std::vector<std::pair<size_t, std::string>> list;
    std::istringstream in(words);
    for (std::string w; in >> w;) list.emplace_back(list.size(), w);
    return query(list);
  }

  Field field_{0};
  testing::QueryIndex index_;
};

TEST_F(PhrasePrefixQueryTest, MatchesOfBothHeadForms) {
  const core::Searcher searcher =
      searcher_of({"new york", "york new", "new jersey", "big new york", "new big york",
                   "big new yoyo and big new yogurt", "new"});
  struct Case {
    std::vector<std::pair<size_t, std::string>> words;
    std::vector<DocId> expected;
  };
  // The expected ids index the texts above. With new at 0 and yo at 2, only document 4, "new big
  // york", has a yo word two places after new. With big, new and an at 3, document 5 matches
  // through "and", which stands at position 3 after big at 0 and new at 1.
  const std::vector<Case> cases = {
      {{{0, "new"}, {1, "yo"}}, {0, 3, 5}},
      {{{0, "big"}, {1, "new"}, {2, "yo"}}, {3, 5}},
      {{{0, "new"}, {1, "zz"}}, {}},
      {{{0, "big"}, {1, "new"}, {2, "je"}}, {}},
      // A gap before the prefix is kept, in both forms.
      {{{0, "new"}, {2, "yo"}}, {4}},
      {{{0, "big"}, {1, "new"}, {3, "an"}}, {5}},
      {{{0, "big"}, {1, "new"}, {3, "yo"}}, {}},
  };
  for (const Case& c : cases) {
    const PhrasePrefixQuery q = query(c.words);
    EXPECT_EQ(docs_of(q, searcher, false), c.expected) << q.debug_string();
    EXPECT_EQ(docs_of(q, searcher, true), c.expected) << q.debug_string();
  }
}

TEST_F(PhrasePrefixQueryTest, ScoresComeFromTheExactPart) {
  const core::Searcher searcher =
      searcher_of({"new york", "big new york", "big new yoyo big new yolk", "big new", "x"});
  auto one = testing::hits(query("new yo"), searcher, true);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 3u);
  // With a single exact term there is no phrase to score, so each hit gets the constant 1.0 even
  // though scoring is enabled.
  for (const auto& h : *one) EXPECT_EQ(h.score, 1.0f);

  // The score of big new yo* is that of the exact phrase big new, whatever the expansions.
  const PhrasePrefixQuery q = query("big new yo");
  auto prefixed = testing::hits(q, searcher, true);
  auto exact = testing::hits(PhraseQuery({{0, Term::from_field_text(field_, "big")},
                                          {1, Term::from_field_text(field_, "new")}}),
                             searcher, true);
  ASSERT_TRUE(prefixed && exact);
  ASSERT_EQ(prefixed->size(), 2u);
  ASSERT_EQ(exact->size(), 3u);
  // The exact phrase also finds document 3, "big new", which has no word after it. Hits come in
  // document order, so that extra one is last and the first two line up by index.
  EXPECT_EQ((*prefixed)[0], (*exact)[0]);
  EXPECT_EQ((*prefixed)[1], (*exact)[1]);

  auto weight = q.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight);
  auto e = (*weight)->explain(searcher.segment_reader(0), 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "Phrase Prefix Scorer");
  EXPECT_EQ(e->value(), (*prefixed)[1].score);
  // Document 3 satisfies the exact part but not the prefix, so explain returns an error instead of
  // an explanation with value 0.
  auto no = (*weight)->explain(searcher.segment_reader(0), 3);
  ASSERT_FALSE(no);

  std::vector<std::string> terms;
  // Only the exact terms are reported, each with the positions flag set. The prefix "yo" is not a
  // term of the index and is left out.
  q.query_terms([&](const Term& t, bool positions) {
    EXPECT_TRUE(positions);
    terms.push_back(t.debug_string());
  });
  EXPECT_EQ(terms, (std::vector<std::string>{Term::from_field_text(field_, "big").debug_string(),
                                             Term::from_field_text(field_, "new").debug_string()}));
}

TEST_F(PhrasePrefixQueryTest, OnlyTheFirst50ExpansionsInByteOrder) {
  // pa00 .. pa59: the first 50 are pa00 .. pa49.
  std::vector<std::string> texts;
  // The two padded digits make byte order equal to number order, so document i holds the i-th
  // expansion of "pa" and the first 50 expansions are documents 0 to 49.
  for (int i = 0; i < 60; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "pa%02d", i);
    texts.push_back(std::string("on go ") + word);
  }
  const core::Searcher searcher = searcher_of(texts);
  std::vector<DocId> first50(50);
  for (DocId d = 0; d < 50; ++d) first50[d] = d;
  // Both head forms: one exact term, and an exact phrase.
  for (const char* words : {"go pa", "on go pa"}) {
    EXPECT_EQ(docs_of(query(words), searcher, false), first50) << words;
    EXPECT_EQ(docs_of(query(words), searcher, true), first50) << words;
  }
  // The ten left out are there: a prefix that expands to them alone finds them.
  EXPECT_EQ(docs_of(query("go pa5"), searcher),
            (std::vector<DocId>{50, 51, 52, 53, 54, 55, 56, 57, 58, 59}));

  // The prefix alone: a range over at most 50 terms, no positions needed.
  const std::vector<DocId> alone = docs_of(query("pa"), searcher);
  EXPECT_EQ(alone, first50);
  // A prefix without exact terms leaves nothing to align, so weight() hands back a range weight.
  // It can be built from the schema alone, without a searcher.
  auto weight = query("pa").weight(ScoringMode::disabled_from_schema(index_.schema()));
  ASSERT_TRUE(weight);
  EXPECT_NE(dynamic_cast<RangeWeight*>(weight->get()), nullptr);
}

TEST_F(PhrasePrefixQueryTest, MatchesEqualABruteForcePositionCheckOnRandomDocuments) {
  std::mt19937 rng(3);
  // Several words are prefixes of others, so one prefix has several expansions: "a" gives a, ab
  // and abc, while "ab" gives ab and abc. The prefixes "bb" and "cb", which the rounds can also
  // draw, expand to nothing.
  const std::vector<std::string> vocabulary = {"a", "b", "ab", "abc", "ba", "bab", "c"};
  std::vector<std::vector<std::string>> docs(300);
  std::vector<std::string> texts;
  for (auto& doc : docs) {
    doc.resize(1 + rng() % 10);
    std::string text;
    for (auto& w : doc) {
      w = vocabulary[rng() % vocabulary.size()];
      text += w + " ";
    }
    texts.push_back(text);
  }
  // Several segments, so that heads and expansions start afresh and some terms are missing.
  const std::vector<std::string> first(texts.begin(), texts.begin() + 200);
  const std::vector<std::string> second(texts.begin() + 200, texts.end());
  std::vector<std::vector<documents::schema::KestrowDocument>> segments(2);
  for (const std::string& t : first) segments[0].push_back(kestrow::testing::text_doc(field_, t));
  for (const std::string& t : second) segments[1].push_back(kestrow::testing::text_doc(field_, t));
  const core::Searcher searcher = index_.searcher(segments);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::pair<size_t, std::string>> words;
    // One or two exact terms, so that the rounds reach both head forms. The prefix then takes the
    // offset right after them.
    const size_t exact = 1 + rng() % 2;
    for (size_t i = 0; i < exact; ++i) {
      words.emplace_back(i, vocabulary[rng() % vocabulary.size()]);
    }
    const std::string prefix = std::string(1, "abc"[rng() % 3]) + (rng() % 2 ? "b" : "");
    words.emplace_back(exact, prefix);
    std::vector<testing::Hit> expected;
    for (size_t d = 0; d < docs.size(); ++d) {
      const auto& tokens = docs[d];
      bool any = false;
      // The bound keeps the prefix position start + exact inside the document, so one with too few
      // tokens is skipped. With two exact terms and four tokens, start runs over 0 and 1.
      for (size_t start = 0; start + exact < tokens.size(); ++start) {
        bool all = tokens[start + exact].starts_with(prefix);
        for (size_t i = 0; i < exact; ++i) all = all && tokens[start + i] == words[i].second;
        any = any || all;
      }
      if (any) {
        // Ids restart in each segment: document 250 of the whole list is document 50 of segment 1.
        const bool in_first = d < first.size();
        expected.push_back(
            {in_first ? 0u : 1u, static_cast<DocId>(in_first ? d : d - first.size()), 0.0f});
      }
    }
    const PhrasePrefixQuery q = query(words);
    for (bool scoring : {false, true}) {
      auto found = testing::hits(q, searcher, scoring);
      ASSERT_TRUE(found);
      std::vector<testing::Hit> got = *found;
      // Only the matched documents are compared here, so the scores are set to the 0.0 that the
      // expected hits carry.
      for (auto& h : got) h.score = 0.0f;
      ASSERT_EQ(got, expected) << q.debug_string() << " scoring " << scoring;
    }
    auto count = q.count(searcher);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, expected.size()) << q.debug_string();
  }
}

TEST_F(PhrasePrefixQueryTest, ConstructionRules) {
  // The words are given out of order. The constructor sorts them by offset, which makes "yo" at 1
  // the prefix and leaves "new" as the only exact term. An empty list has no word to serve as
  // prefix and is refused.
  const PhrasePrefixQuery q = query({{1, "yo"}, {0, "new"}});
  EXPECT_EQ(q.prefix().first, 1u);
  ASSERT_EQ(q.phrase_terms().size(), 1u);
  EXPECT_EQ(q.phrase_terms()[0].second, Term::from_field_text(field_, "new"));
  EXPECT_THROW(PhrasePrefixQuery(PhraseTerms{}), AssertionFailure);
}

}  // namespace
}  // namespace kestrow::search::query
