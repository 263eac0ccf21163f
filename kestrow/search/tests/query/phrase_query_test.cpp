// Phrase queries over real segments: the slop cases in both scoring modes, occurrence counts,
// brute-force position checks on random documents, large slops, scoring, explanations, errors,
// and top-N collection (which passes over what cannot beat its threshold) against every score.
#include "kestrow/search/query/phrase_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "query_index_fixture.h"

namespace kestrow::search::query {
namespace bm25 = formats::query::bm25;
using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::TERMINATED;
namespace {

using documents::schema::Field;
using documents::schema::Term;
using testing::docs_of;

struct PhraseSchema {
  documents::schema::Schema schema;
  Field text, freq_only;
};

// Two fields that differ only in what they record: text has positions, freq_only has frequencies
// alone. The second exists to provoke the error for a phrase over a field without positions, and
// to build a phrase that mixes fields.
PhraseSchema phrase_schema() {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions text;
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  const Field t = b.add_text_field("text", text);
  documents::schema::TextOptions freq;
  freq.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqs};
  const Field f = b.add_text_field("freq_only", freq);
  return {std::move(b).build(), t, f};
}

class PhraseQueryTest : public ::testing::Test {
 protected:
  PhraseQueryTest() : fields_(phrase_schema()), index_(fields_.schema) {}

  // Each inner list becomes a segment of its own, with document ids that restart at 0. Tests that
  // look at segment 0 alone therefore pass a single inner list.
  core::Searcher searcher_of(const std::vector<std::vector<std::string>>& segments) {
    std::vector<std::vector<documents::schema::KestrowDocument>> docs;
    for (const auto& texts : segments) {
      auto& seg = docs.emplace_back();
      for (const std::string& t : texts) seg.push_back(kestrow::testing::text_doc(fields_.text, t));
    }
    return index_.searcher(docs);
  }
  PhraseQuery phrase(const std::vector<std::pair<size_t, std::string>>& words, uint32_t slop) {
    PhraseTerms terms;
    for (const auto& [o, w] : words) terms.emplace_back(o, Term::from_field_text(fields_.text, w));
    return PhraseQuery(std::move(terms), slop);
  }
  // Offsets follow the order of the words, so "a b c" becomes (0, a), (1, b), (2, c). Phrases with
  // gaps or shared offsets need the overload that takes the offsets.
  PhraseQuery phrase(const std::string& words, uint32_t slop) {
    std::vector<std::pair<size_t, std::string>> list;
    std::istringstream in(words);
    for (std::string w; in >> w;) list.emplace_back(list.size(), w);
    return phrase(list, slop);
  }
  // One segment of documents given by their tokens.
  core::Searcher searcher_of_tokens(const std::vector<std::vector<std::string>>& docs) {
    std::vector<std::string> texts;
    for (const auto& tokens : docs) {
      std::string& text = texts.emplace_back();
      for (const std::string& t : tokens) text += t + " ";
    }
    return searcher_of({texts});
  }
  // Counts the documents that hold each token, not its occurrences; the set drops repeats within a
  // document. The expected results sort the phrase's members by these numbers, so they have to
  // come from the same documents as the searched segment.
  static std::map<std::string, size_t> doc_freqs(
      const std::vector<std::vector<std::string>>& docs) {
    std::map<std::string, size_t> out;
    for (const auto& tokens : docs) {
      for (const std::string& t : std::set<std::string>(tokens.begin(), tokens.end())) ++out[t];
    }
    return out;
  }
  // Per document of segment 0: the match count of the scoring walk (0 = no match).
  std::vector<uint32_t> match_counts(const PhraseQuery& q, const core::Searcher& searcher) {
    auto weight = q.weight(ScoringMode::enabled_from_searcher(searcher));
    EXPECT_TRUE(weight) << weight.error().to_string();
    auto* phrase_weight = dynamic_cast<PhraseWeight*>(weight->get());
    std::vector<uint32_t> out(searcher.segment_reader(0).max_doc(), 0);
    auto scorer = phrase_weight->phrase_scorer(searcher.segment_reader(0), 1.0f);
    EXPECT_TRUE(scorer);
    // A null scorer means that nothing in this segment can match, so the zeros stand.
    if (!*scorer) return out;
    // The scorer already stands on its first match when it is handed out, so the loop reads doc()
    // before it calls advance(). Starting with advance() would lose that match.
    for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) {
      out[d] = (*scorer)->match_count();
    }
    return out;
  }

  // fields_ has to be declared before index_: members are initialised in declaration order, and
  // index_ is built from fields_.schema.
  PhraseSchema fields_;
  testing::QueryIndex index_;
};

TEST_F(PhraseQueryTest, SlopCasesInBothModes) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> phrase;
    uint32_t slop;
    std::string doc;
    uint32_t match_count;  // with scoring; 0: no match
    bool matches_unscored;
  };
  // Distances are measured on aligned positions, that is position plus the highest offset minus
  // the term's own offset. For "a b" over "b a", a at 1 becomes 2 and b at 0 stays 0, a distance
  // of 2, so slop 1 fails and slop 2 matches. For "a b c" over "a x b x x c" they are 2, 3 and 5:
  // c is 2 away from b, beyond slop 1 even without any carried slop.
  const std::vector<Case> cases = {
      {"exact", {{0, "a"}, {1, "b"}}, 0, "a b", 1, true},
      {"reversed", {{0, "a"}, {1, "b"}}, 0, "b a", 0, false},
      {"twice", {{0, "a"}, {1, "b"}}, 0, "a b a b", 2, true},
      {"slop over a gap", {{0, "a"}, {1, "b"}}, 1, "a x b", 1, true},
      {"slop 1 reversed", {{0, "a"}, {1, "b"}}, 1, "b a", 0, false},
      {"slop 2 reversed", {{0, "a"}, {1, "b"}}, 2, "b a", 1, true},
      {"repeated term", {{0, "a"}, {1, "a"}}, 0, "a a a", 2, true},
      {"offset gap", {{0, "a"}, {2, "c"}}, 0, "a b c", 1, true},
      {"offset gap not filled", {{0, "a"}, {2, "c"}}, 0, "a c", 0, false},
      // The carried slop: a-b uses 1, b-c another 1. Counting adds the carried slop to the last
      // distance; existence only asks whether the last distance is within the slop.
      {"carried slop exceeds", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, "a x b x c", 0, true},
      {"carried slop within", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, "a x b c", 1, true},
      {"carried slop 2", {{0, "a"}, {1, "b"}, {2, "c"}}, 2, "a x b x c", 1, true},
      {"last term out of reach", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, "a x b x x c", 0, false},
      {"three exact", {{0, "a"}, {1, "b"}, {2, "c"}}, 0, "c a b c a b c", 2, true},
      {"three missing middle", {{0, "a"}, {1, "b"}, {2, "c"}}, 0, "a x c", 0, false},
  };
  for (const Case& c : cases) {
    // Each case in a segment of its own, with a, b and c of equal document frequency.
    const core::Searcher searcher = searcher_of({{c.doc, "a b c", "zzz"}});
    // The document "a b c" can match too, as it does for the exact phrase "a b". The checks below
    // therefore look only at whether document 0 comes first in the result, not at the size of the
    // list.
    const PhraseQuery q = phrase(c.phrase, c.slop);
    const bool matches = c.match_count > 0;
    const std::vector<DocId> disabled = docs_of(q, searcher, false);
    const std::vector<DocId> enabled = docs_of(q, searcher, true);
    EXPECT_EQ(!disabled.empty() && disabled[0] == 0, c.matches_unscored)
        << c.name << " (scoring disabled)";
    EXPECT_EQ(!enabled.empty() && enabled[0] == 0, matches) << c.name << " (scoring enabled)";
    EXPECT_EQ(match_counts(q, searcher)[0], c.match_count) << c.name;
    // count() follows the rule without scoring, so it agrees with the disabled list even in the
    // case where the carried slop makes the scored search reject document 0.
    auto count = q.count(searcher);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, disabled.size()) << c.name;
  }
}

TEST_F(PhraseQueryTest, SlopsAbove255AreCarriedAsOneByte) {
  // a at 0, b at 299, c at 400, 301 or 560: a-b uses 298 of the slop 300, carried as
  // 298 - 256 = 42, so with scoring c counts within 300 - 42 of b's aligned position.
  std::string far = "a";
  for (int i = 0; i < 298; ++i) far += " x";
  far += " b";
  std::string near = far;
  for (int i = 0; i < 100; ++i) far += " x";
  far += " c";
  near += " x c";
  std::string too_far = far;
  // Inserting before the final " c" moves c from 400 to 560. With scoring its distance of 260 from
  // b's aligned position plus the carried 42 gives 302, just over the slop of 300. For the
  // document with c at 400 the sum is 100 + 42 = 142; carrying the full 298 would have made it 398
  // and lost the match.
  for (int i = 0; i < 160; ++i) too_far.insert(too_far.size() - 2, " x");
  const core::Searcher searcher = searcher_of({{far, near, too_far}});
  const PhraseQuery q = phrase("a b c", 300);
  EXPECT_EQ(docs_of(q, searcher, true), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(match_counts(q, searcher), (std::vector<uint32_t>{1, 1, 0}));
  // Without scoring only c's own distance counts: 260 from b.
  EXPECT_EQ(docs_of(q, searcher, false), (std::vector<DocId>{0, 1, 2}));
}

// The brute-force check: does the phrase occur in the tokens with this slop (exact phrases for
// any number of terms; sloppy ones for two terms)?
uint32_t brute_force_count(const std::vector<std::string>& tokens,
                           const std::vector<std::pair<size_t, std::string>>& phrase,
                           uint32_t slop) {
  if (slop == 0) {
    // The span is read from the last entry, so the phrase has to be in ascending offset order.
    // Overlapping occurrences count separately: "a a" occurs twice in "a a a".
    const size_t span = phrase.back().first;
    uint32_t count = 0;
    for (size_t start = 0; start + span < tokens.size(); ++start) {
      bool all = true;
      for (const auto& [o, w] : phrase) all = all && tokens[start + o] == w;
      count += all;
    }
    return count;
  }
  // With a slop the result is only 0 or 1, not a number of occurrences, so callers may compare it
  // with match counts for exact phrases only.
  bool any = false;
  const auto& [o0, w0] = phrase[0];
  const auto& [o1, w1] = phrase[1];
  // Nothing keeps i and j apart when the two terms are the same word. For "a a" with slop 1, a
  // lone "a" matches: its aligned positions are 1 and 0, a distance of 1. The query is held to the
  // same behaviour.
  for (size_t i = 0; i < tokens.size(); ++i) {
    for (size_t j = 0; j < tokens.size(); ++j) {
      if (tokens[i] != w0 || tokens[j] != w1) continue;
      // Aligned positions: i + (o1 - o0) against j.
      const int64_t d = static_cast<int64_t>(i + (o1 - o0)) - static_cast<int64_t>(j);
      any = any || (d < 0 ? -d : d) <= static_cast<int64_t>(slop);
    }
  }
  return any ? 1 : 0;
}

TEST_F(PhraseQueryTest, MatchesEqualABruteForcePositionCheckOnRandomDocuments) {
  // The seed is fixed and the values are reduced with %, not with a standard distribution, whose
  // results differ between libraries. The documents and phrases are therefore the same on every
  // run and platform.
  std::mt19937 rng(11);
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d"};
  std::vector<std::vector<std::string>> docs(150);
  std::vector<std::string> texts;
  for (auto& doc : docs) {
    doc.resize(1 + rng() % 12);
    std::string text;
    for (auto& w : doc) {
      w = vocabulary[rng() % vocabulary.size()];
      text += w + " ";
    }
    texts.push_back(text);
  }
  const core::Searcher searcher = searcher_of({texts});
  for (int round = 0; round < 80; ++round) {
    const size_t n = 2 + rng() % 3;
    // Slop is drawn only for two terms, because the brute-force check handles longer phrases only
    // when they are exact.
    const uint32_t slop = n == 2 ? rng() % 4 : 0;
    std::vector<std::pair<size_t, std::string>> words;
    size_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
      words.emplace_back(offset, vocabulary[rng() % vocabulary.size()]);
      // About one step in four is 2 instead of 1, which leaves a gap in the phrase that any single
      // token may fill.
      offset += 1 + (rng() % 4 == 0);
    }
    const PhraseQuery q = phrase(words, slop);
    std::vector<DocId> expected;
    for (DocId d = 0; d < docs.size(); ++d) {
      if (brute_force_count(docs[d], words, slop) > 0) expected.push_back(d);
    }
    ASSERT_EQ(docs_of(q, searcher, false), expected) << q.debug_string();
    ASSERT_EQ(docs_of(q, searcher, true), expected) << q.debug_string();
    if (slop == 0) {
      const std::vector<uint32_t> counts = match_counts(q, searcher);
      for (DocId d = 0; d < docs.size(); ++d) {
        ASSERT_EQ(counts[d], brute_force_count(docs[d], words, 0))
            << q.debug_string() << " doc " << d;
      }
    }
  }
}

// The Part's own pair of documents: a b c with slop 1 over "a x b x c" and "a x b c". Counting
// them matches both; the scored search finds the one whose occurrence stays within the slop.
TEST_F(PhraseQueryTest, UnscoredSloppyPhrasesOfThreeTermsTestOnlyTheLastDistance) {
  // The aligned positions are a 2, b 3, c 4 in the first document and a 2, b 3, c 3 in the second.
  // Without scoring c is within 1 of b in both. With scoring the 1 already used between a and b is
  // added, giving 2 for the first document and 1 for the second.
  const core::Searcher searcher = searcher_of({{"a x b x c", "a x b c"}});
  const PhraseQuery q = phrase("a b c", 1);
  auto count = q.count(searcher);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(docs_of(q, searcher, false), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(docs_of(q, searcher, true), std::vector<DocId>{1});
  // Top-N collection needs scores, so it follows the counting rule and returns one document where
  // count() reports two.
  auto top = searcher.search(q, collector::TopDocs::with_limit(10));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].second.doc_id, 1u);
  EXPECT_GT((*top)[0].first, 0.0f);
}

// Random sloppy phrases of three and four terms. With scoring the documents are those with a
// match count; without, those where the existence test finds a pair: the head left by the
// carrying intersection of the members before the last, in member order (rarest first), and one
// of its positions within the slop of one of the last member's, carried slop ignored.
TEST_F(PhraseQueryTest, SloppyPhrasesOfThreeTermsMatchTheExistenceTestUnscored) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> docs;
  for (int d = 0; d < 200; ++d) {
    auto& tokens = docs.emplace_back();
    for (size_t i = 0, n = 3 + rng() % 10; i < n; ++i) tokens.emplace_back(1, "abcx"[rng() % 4]);
  }
  const core::Searcher searcher = searcher_of_tokens(docs);
  std::map<std::string, size_t> doc_freq = doc_freqs(docs);
  size_t differing = 0;
  for (uint32_t slop = 1; slop <= 3; ++slop) {
    for (const char* words : {"a b c", "c a b", "a a b", "b c a x", "a b a c"}) {
      const PhraseQuery q = phrase(words, slop);
      // Members: (term, shift), sorted by document frequency, stable.
      std::vector<std::pair<std::string, uint32_t>> members;
      const size_t max_offset = q.phrase_terms().size() - 1;
      std::istringstream in(words);
      for (std::string w; in >> w;) {
        // The shift turns a token position into an aligned one: an exact occurrence puts every
        // member at the same number. For "a b c" the shifts are 2, 1 and 0, so tokens at 5, 6 and
        // 7 all become 7. Shifting up from the highest offset also keeps the unsigned positions
        // from going below zero.
        members.emplace_back(w, static_cast<uint32_t>(max_offset - members.size()));
      }
      // The sort has to be stable, so that terms of equal document frequency keep their phrase
      // order. The carrying intersection depends on the order of its inputs, and a different order
      // of ties could change which documents are expected.
      std::stable_sort(members.begin(), members.end(), [&](const auto& x, const auto& y) {
        return doc_freq[x.first] < doc_freq[y.first];
      });
      std::vector<DocId> expected;
      for (DocId d = 0; d < docs.size(); ++d) {
        const auto positions = [&](const std::pair<std::string, uint32_t>& m) {
          std::vector<uint32_t> out;
          for (uint32_t p = 0; p < docs[d].size(); ++p) {
            if (docs[d][p] == m.first) out.push_back(p + m.second);
          }
          return out;
        };
        bool all = true;
        for (const auto& m : members) all = all && !positions(m).empty();
        if (!all) continue;
        std::vector<uint32_t> head = positions(members[0]), spare;
        std::vector<uint8_t> slops, spare_slops;
        // The last member is left out of this loop because the existence test treats it
        // differently. slops starts empty, which stands for nothing carried yet, and each call
        // replaces both head and slops with what it keeps.
        for (size_t k = 1; k + 1 < members.size() && !head.empty(); ++k) {
          intersection_count_with_carrying_slop(head, slops, positions(members[k]), slop, true,
                                                spare, spare_slops);
        }
        // The two-cursor walk (the head need not be ascending where a term repeats).
        const std::vector<uint32_t> last = positions(members.back());
        bool found = false;
        // Moves whichever cursor has the smaller position. Equal positions end the walk at once,
        // since a distance of 0 is within the slop. The values in slops are not read here, which
        // is the very difference from the scored search.
        for (size_t j = 0, k = 0; !found && j < head.size() && k < last.size();) {
          const uint32_t distance = head[j] < last[k] ? last[k] - head[j] : head[j] - last[k];
          found = distance <= slop;
          ++(head[j] < last[k] ? j : k);
        }
        if (found) expected.push_back(d);
      }
      const std::vector<DocId> disabled = docs_of(q, searcher, false);
      EXPECT_EQ(disabled, expected) << q.debug_string();
      auto count = q.count(searcher);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, expected.size()) << q.debug_string();

      std::vector<DocId> counted;
      const std::vector<uint32_t> counts = match_counts(q, searcher);
      for (DocId d = 0; d < counts.size(); ++d) {
        if (counts[d] > 0) counted.push_back(d);
      }
      EXPECT_EQ(docs_of(q, searcher, true), counted) << q.debug_string();
      // Adding the carried slop can only make a distance larger, so a counted match also passes
      // the existence test, while the reverse does not hold.
      EXPECT_TRUE(std::includes(disabled.begin(), disabled.end(), counted.begin(), counted.end()))
          << "every counted match exists: " << q.debug_string();
      differing += disabled.size() - counted.size();
    }
  }
  // Guards the test itself: if the random documents never separated the two rules, the comparisons
  // above could not tell one from the other.
  EXPECT_GT(differing, 0u) << "the two rules differ on some documents";
}

// A plain model of phrase matching in one document, written out from the rules: members in
// order of document frequency (stable), carried slops of one byte, the existence test without
// scoring and the occurrence count with it.
struct PhraseModel {
  struct Outcome {
    bool exists = false;  // scoring disabled
    uint32_t count = 0;   // scoring enabled
  };

  // The carrying intersection: H and HS are replaced when keep; returns the matched pairs.
  static uint32_t carry(std::vector<uint32_t>& H, std::vector<uint8_t>& HS,
                        const std::vector<uint32_t>& N, uint64_t slop, bool keep) {
    // An empty side leaves no candidates. Clearing both vectors keeps the positions and their
    // slops the same length.
    if (N.empty() || H.empty()) {
      if (keep) H.clear(), HS.clear();
      return 0;
    }
    std::vector<uint32_t> B;
    std::vector<uint8_t> BS;
    // Appends a kept position with its slop. If the same position was appended just before, the
    // smaller slop wins, so an aligned position reached in two ways keeps the cheaper one. A new
    // entry keeps only the low byte: 298 is stored as 42, and 256 as 0.
    auto put = [&](uint32_t p, uint64_t s) {
      if (!B.empty() && B.back() == p) {
        BS.back() = static_cast<uint8_t>(std::min<uint64_t>(BS.back(), s));
      } else {
        B.push_back(p);
        BS.push_back(static_cast<uint8_t>(s % 256));
      }
    };
    // A missing slop counts as 0, which lets the first intersection start with an empty HS.
    auto hs = [&](size_t m) -> uint64_t { return m < HS.size() ? HS[m] : 0; };
    size_t i = 0, k = 0;
    uint32_t count = 0;
    while (i < H.size() && k < N.size()) {
      // The arithmetic is done in 64 bits, so that adding the carried slop to a distance cannot
      // wrap. c belongs to head entry i and also applies when the smaller position lies in N.
      const uint64_t c = hs(i), h = H[i], n = N[k];
      uint64_t d, upper;
      const std::vector<uint32_t>* A;
      size_t a;
      // The side with the smaller position moves on when the distance plus the carried slop is too
      // large. Otherwise the two form a pair: A is the list with the smaller position, a its
      // index, and upper the larger position.
      if (h < n) {
        d = n - h + c;
        if (d > slop) {
          ++i;
          continue;
        }
        A = &H, a = i, upper = n;
      } else {
        d = h - n + c;
        if (d > slop) {
          ++k;
          continue;
        }
        A = &N, a = k, upper = h;
      }
      if (keep) put((*A)[a], d);
      uint64_t s = d;
      // Walks on through the smaller side up to upper, so that s ends as the slop of the entry
      // closest to it. With 2 and 4 on one side, 5 on the other and nothing carried, 2 is kept
      // with 3, 4 with 1, and 5 with 1.
      for (size_t m = a + 1; m < A->size() && (*A)[m] <= upper; ++m) {
        s = upper - (*A)[m] + c;
        if (keep) put((*A)[m], s);
      }
      if (keep) put(static_cast<uint32_t>(upper), s);
      // A pair moves each cursor by one only, although the walk above may have gone further.
      // Entries it passed can be visited again, so the kept positions need not be ascending.
      ++count, ++i, ++k;
    }
    // When one list runs out, the rest of the other may still lie within the slop of the last
    // entry of the finished one. Such positions are kept as candidates for the next member but not
    // counted as pairs.
    if (keep) {
      auto dist = [](uint64_t x, uint64_t y) { return x > y ? x - y : y - x; };
      if (i < H.size()) {
        for (size_t m = i; m < H.size(); ++m) {
          const uint64_t d = dist(H[m], N.back()) + hs(m);
          if (d <= slop) put(H[m], d);
        }
      } else {
        for (size_t m = k; m < N.size(); ++m) {
          const uint64_t d = dist(H.back(), N[m]) + (HS.empty() ? 0 : HS.back());
          if (d <= slop) put(N[m], d);
        }
      }
      // H and HS are replaced only here, at the end, because the loops above still read the old
      // positions and slops while the new ones are collected.
      H = B, HS = BS;
    }
    return count;
  }

  static Outcome match(const std::vector<std::string>& tokens,
                       const std::vector<std::pair<size_t, std::string>>& phrase, uint32_t slop,
                       const std::map<std::string, size_t>& doc_freq) {
    // The highest offset is searched for, not taken from the last entry, so the shifts below do
    // not depend on the order of the phrase.
    size_t max_offset = 0;
    for (const auto& [o, w] : phrase) max_offset = std::max(max_offset, o);
    std::vector<std::pair<std::string, uint32_t>> members;
    for (const auto& [o, w] : phrase) members.emplace_back(w, max_offset - o);
    std::stable_sort(members.begin(), members.end(), [&](const auto& x, const auto& y) {
      // at() throws for a word that no document holds, so the model can be used only with phrases
      // made of words from the searched documents.
      return doc_freq.at(x.first) < doc_freq.at(y.first);
    });
    std::vector<std::vector<uint32_t>> pos;
    for (const auto& [w, shift] : members) {
      auto& list = pos.emplace_back();
      for (uint32_t p = 0; p < tokens.size(); ++p) {
        if (tokens[p] == w) list.push_back(p + shift);
      }
      // A member without positions rules the document out under both rules, so the default outcome
      // of no match and a count of 0 is returned.
      if (list.empty()) return {};
    }
    const size_t n = members.size();
    std::vector<uint32_t> head = pos[0];
    std::vector<uint8_t> slops;
    // Stops before the last member. What remains in head and slops is the starting point of both
    // rules, which differ only in how they treat that last member.
    for (size_t k = 1; k + 1 < n; ++k) {
      if (slop == 0) {
        std::vector<uint32_t> kept;
        std::set_intersection(head.begin(), head.end(), pos[k].begin(), pos[k].end(),
                              std::back_inserter(kept));
        head = kept;
      } else {
        carry(head, slops, pos[k], slop, true);
      }
      if (head.empty()) return {};
    }
    const std::vector<uint32_t>& last = pos[n - 1];
    Outcome out;
    // The existence test compares positions alone. It has to run before the count, but it changes
    // neither head nor slops, so both results come from the same state.
    for (size_t j = 0, k = 0; !out.exists && j < head.size() && k < last.size();) {
      const uint32_t h = head[j], x = last[k];
      if (h < x) {
        out.exists = x - h <= slop;
        ++j;
      } else {
        out.exists = h - x <= slop;
        ++k;
      }
    }
    if (slop == 0) {
      std::vector<uint32_t> equal;
      std::set_intersection(head.begin(), head.end(), last.begin(), last.end(),
                            std::back_inserter(equal));
      out.count = static_cast<uint32_t>(equal.size());
    } else if (n >= 3) {
      // keep is false because no member follows and only the number of pairs is wanted. The slops
      // carried so far are added to the last distance here, which is what the existence test
      // leaves out.
      out.count = carry(head, slops, last, slop, false);
    } else {
      for (size_t j = 0, k = 0; j < head.size() && k < last.size();) {
        const uint32_t h = head[j], x = last[k];
        if (h < x && x - h > slop) {
          ++j;
        } else if (h >= x && h - x > slop) {
          ++k;
        } else {
          ++out.count, ++k, ++j;
          while (j < head.size() && head[j] <= x) ++j;
        }
      }
    }
    return out;
  }
};

// Random sloppy phrases of three to five terms (repeated words and offsets, gaps), over short
// documents and long sparse ones where slops above 255 come into play: the documents, counts and
// best hits of both scoring modes are those of the model.
TEST_F(PhraseQueryTest, SloppyPhrasesOfThreeOrMoreTermsFollowThePlainModel) {
  std::mt19937 rng(1920);
  const std::vector<std::string> words = {"a", "b", "c", "d"};
  std::vector<std::vector<std::string>> docs;
  for (int d = 0; d < 240; ++d) {
    // Every third document has 100 to 799 tokens with a phrase word at about one place in 40. Its
    // words lie far enough apart for slops that do not fit in one byte; the short ones, of 3 to 16
    // tokens, bring many close and repeated matches.
    const bool long_doc = d % 3 == 0;
    const size_t len = long_doc ? 100 + rng() % 700 : 3 + rng() % 14;
    auto& tokens = docs.emplace_back();
    for (size_t i = 0; i < len; ++i) {
      const bool term = long_doc ? rng() % 40 == 0 : rng() % 3 != 0;
      tokens.push_back(term ? words[rng() % words.size()] : "x");
    }
  }
  const core::Searcher searcher = searcher_of_tokens(docs);
  const std::map<std::string, size_t> doc_freq = doc_freqs(docs);
  auto norms = searcher.segment_reader(0).get_fieldnorms_reader(fields_.text);
  ASSERT_TRUE(norms);
  // The values lie on both sides of the one-byte limit: a used slop of 255 is carried whole, 256
  // is carried as 0 and 300 as 44.
  const uint32_t slops[] = {1, 2, 3, 6, 40, 200, 255, 256, 300, 520, 1000};
  size_t matched = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::pair<size_t, std::string>> terms_at;
    size_t offset = 0;
    for (size_t i = 0, n = 3 + rng() % 3; i < n; ++i) {
      terms_at.emplace_back(offset, words[rng() % words.size()]);
      // One step in four is drawn from 0, 1 and 2. A step of 0 puts two terms at the same offset,
      // and a step of 2 leaves a gap.
      offset += rng() % 4 == 0 ? rng() % 3 : 1;
    }
    const uint32_t slop = slops[rng() % std::size(slops)];
    const PhraseQuery q = phrase(terms_at, slop);
    std::vector<DocId> exists;
    std::vector<std::pair<DocId, float>> scored;
    std::vector<documents::schema::Term> terms;
    for (const auto& [o, w] : q.phrase_terms()) terms.push_back(w);
    // The weight is built from the query's own terms, in the query's order, because the scores
    // below are compared for exact equality and not within a tolerance.
    auto bm25 = Bm25Weight::for_terms(searcher, terms);
    ASSERT_TRUE(bm25);
    for (DocId d = 0; d < docs.size(); ++d) {
      const PhraseModel::Outcome m = PhraseModel::match(docs[d], terms_at, slop, doc_freq);
      if (m.exists) exists.push_back(d);
      if (m.count > 0) scored.emplace_back(d, bm25->score(norms->fieldnorm_id(d), m.count));
    }
    matched += scored.size();
    ASSERT_EQ(docs_of(q, searcher, false), exists) << q.debug_string();
    auto count = q.count(searcher);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, exists.size()) << q.debug_string();
    std::vector<uint32_t> counts(docs.size(), 0);
    for (DocId d = 0; d < docs.size(); ++d) {
      counts[d] = PhraseModel::match(docs[d], terms_at, slop, doc_freq).count;
    }
    ASSERT_EQ(match_counts(q, searcher), counts) << q.debug_string();
    // The same order as the collector's: higher scores first, and the lower document first among
    // equal scores. Without the second key, ties could put a different document among the best 10.
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
      return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    auto top = searcher.search(q, collector::TopDocs::with_limit(10));
    ASSERT_TRUE(top) << top.error().to_string();
    std::vector<std::pair<DocId, float>> got;
    for (const auto& [score, address] : *top) got.emplace_back(address.doc_id, score);
    scored.resize(std::min<size_t>(scored.size(), 10));
    ASSERT_EQ(got, scored) << q.debug_string();
  }
  // Keeps the comparison from passing on empty results: over 400 rounds there has to be more than
  // one scored match per phrase on average.
  EXPECT_GT(matched, 400u) << "the phrases match often enough to show a difference";
}

// A phrase as long as a document, of a few words repeated over and over: each word stands in the
// phrase hundreds of times. The document holding it is found exactly, and with a slop.
TEST_F(PhraseQueryTest, PhrasesOfThousandsOfRepeatedWordsMatchWhole) {
  std::mt19937 rng(3);
  std::vector<std::pair<size_t, std::string>> words;
  std::string text, changed;
  for (size_t i = 0; i < 3000; ++i) {
    words.emplace_back(i, std::string(1, "abcd"[rng() % 4]));
    text += words.back().second + " ";
    // The changed text differs from the phrase in one word, at 1500, so it fails the exact search
    // but is expected to match with slop 2.
    changed += (i == 1500 ? std::string("x") : words.back().second) + " ";
  }
  const core::Searcher searcher = searcher_of({{changed, text, "a b c d"}});
  for (uint32_t slop : {0u, 2u}) {
    const PhraseQuery q = phrase(words, slop);
    const std::vector<uint32_t> counts = match_counts(q, searcher);
    EXPECT_EQ(counts[0] > 0, slop > 0) << "slop " << slop;
    // The phrase is as long as this document, so it can start only at token 0 and occurs once. The
    // short document holds each of the four words but not enough tokens to stand for 3000 offsets,
    // and gets 0 even with the slop.
    EXPECT_EQ(counts[1], 1u) << "slop " << slop;
    EXPECT_EQ(counts[2], 0u) << "slop " << slop;
    const std::vector<DocId> expected =
        slop == 0 ? std::vector<DocId>{1} : std::vector<DocId>{0, 1};
    EXPECT_EQ(docs_of(q, searcher, false), expected);
  }
}

TEST_F(PhraseQueryTest, ScoresSegmentsAndErrors) {
  const core::Searcher searcher =
      searcher_of({{"new york", "york new", "new york new york city"}, {"only new"}});
  const PhraseQuery q = phrase("new york", 0);
  // Scoring disabled: every match scores 1.0; the second segment lacks "york".
  auto unscored = testing::hits(q, searcher, false);
  ASSERT_TRUE(unscored);
  ASSERT_EQ(unscored->size(), 2u);
  for (const auto& h : *unscored) EXPECT_EQ(h.score, 1.0f);
  auto count = q.count(searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  // Scoring enabled: BM25 of the occurrence count over the phrase's terms.
  auto weight = q.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight);
  std::vector<Term> terms = {Term::from_field_text(fields_.text, "new"),
                             Term::from_field_text(fields_.text, "york")};
  // The BM25 statistics come from the whole searcher, so the segment with "only new" affects the
  // scores although it has no match.
  auto bm25 = Bm25Weight::for_terms(searcher, terms);
  ASSERT_TRUE(bm25);
  auto norms = searcher.segment_reader(0).get_fieldnorms_reader(fields_.text);
  ASSERT_TRUE(norms);
  auto scored = testing::hits(q, searcher, true);
  ASSERT_TRUE(scored);
  ASSERT_EQ(scored->size(), 2u);
  // Document 0 holds the phrase once and document 2 twice, and that count takes the place of a
  // term frequency. Each score uses the field norm of its own document, since the two differ in
  // length.
  EXPECT_EQ((*scored)[0].score, bm25->score(norms->fieldnorm_id(0), 1));
  EXPECT_EQ((*scored)[1].score, bm25->score(norms->fieldnorm_id(2), 2));
  auto e = (*weight)->explain(searcher.segment_reader(0), 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "Phrase Scorer");
  EXPECT_EQ(e->value(), (*scored)[1].score);
  ASSERT_TRUE(e->details());
  EXPECT_EQ(e->details()->size(), 1u);
  auto not_matching = (*weight)->explain(searcher.segment_reader(0), 1);
  ASSERT_FALSE(not_matching);
  EXPECT_EQ(not_matching.error().to_string(),
            "An invalid argument was passed: 'Document #(1) does not match'");

  PhraseTerms freq_terms = {{0, Term::from_field_text(fields_.freq_only, "a")},
                            {1, Term::from_field_text(fields_.freq_only, "b")}};
  // Building the query succeeds, as it does not look at the schema. The missing positions are
  // reported by weight(), and with scoring disabled too, because the match itself needs them.
  auto no_positions =
      PhraseQuery(freq_terms, 0).weight(ScoringMode::disabled_from_schema(index_.schema()));
  ASSERT_FALSE(no_positions);
  EXPECT_EQ(no_positions.error().to_string(),
            "Schema error: 'Applied phrase query on field \"freq_only\", which does not have "
            "positions indexed'");
}

// Many documents of skewed words and lengths, so that the rarest term spans many blocks, scores
// tie often and the threshold rises: the best k of every segment must be exactly the best k of
// all the scores, ties going to the lower document, whichever threshold the collector hands back.
// The pairs of a rare and a common term, either way round, make the frequencies of the terms
// differ in the documents that hold both, where the occurrence count is bounded by the smaller.
TEST_F(PhraseQueryTest, TopDocsEqualTheBestOfEveryScore) {
  std::mt19937 rng(23);
  // Repeating letters sets the odds: a is drawn four times in ten, b three times, and c, d and e
  // once each.
  const char* const vocabulary = "aaaabbbcde";
  std::vector<std::vector<std::string>> segments(2);
  for (auto& texts : segments) {
    for (int d = 0; d < 1500; ++d) {
      std::string text;
      // Most documents have up to 8 words and every seventh up to 40, which varies both the length
      // norms and the number of occurrences.
      for (size_t i = 0, n = 1 + rng() % (d % 7 == 0 ? 40 : 8); i < n; ++i)
        text += std::string(1, vocabulary[rng() % 10]) + " ";
      texts.push_back(text);
    }
  }
  const core::Searcher searcher = searcher_of(segments);
  using Hits = std::vector<std::pair<DocId, float>>;
  const std::vector<std::pair<std::vector<std::pair<size_t, std::string>>, uint32_t>> phrases = {
      {{{0, "a"}, {1, "b"}}, 0},           {{{0, "b"}, {1, "a"}}, 0},
      {{{0, "a"}, {1, "a"}}, 0},           {{{0, "a"}, {1, "b"}, {2, "c"}}, 0},
      {{{0, "a"}, {2, "b"}}, 0},           {{{0, "a"}, {1, "b"}}, 2},
      {{{0, "c"}, {1, "a"}, {2, "b"}}, 1}, {{{0, "e"}, {1, "d"}}, 3},
      {{{0, "d"}, {1, "a"}}, 0},           {{{0, "a"}, {1, "e"}}, 0},
      {{{0, "a"}, {1, "b"}, {2, "a"}}, 2},
  };
  for (const auto& [words, slop] : phrases) {
    const PhraseQuery q = phrase(words, slop);
    auto weight = q.weight(ScoringMode::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight) << weight.error().to_string();
    for (uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
      const segment::index::SegmentReader& reader = searcher.segment_reader(s);
      Hits every;
      // for_each reports each match with its score and has no threshold, so it gives the full list
      // that the collector's shortcut is measured against.
      ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, float v) { every.emplace_back(d, v); }));
      std::sort(every.begin(), every.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      // Besides making the test meaningful, this has to stop it before begin() + k is formed
      // below: k goes up to 40, and a shorter list would put that iterator past the end.
      ASSERT_GT(every.size(), 40u) << q.debug_string();
      for (size_t k : {1, 7, 20, 40}) {
        const auto plain = collector::TopDocs::with_limit(k);
        // The collector is run with its plain threshold and with the exact one. The two may skip
        // different documents on the way, but both have to end with the same best k.
        for (const collector::TopDocs& collector : {plain, plain.with_exact_threshold()}) {
          // Collecting one segment at a time keeps the ids local to it, so they compare directly
          // with those that for_each gave for the same reader.
          auto fruit = collector.collect_segment(**weight, s, reader);
          ASSERT_TRUE(fruit) << fruit.error().to_string();
          Hits top;
          for (const auto& [score, address] : *fruit) top.emplace_back(address.doc_id, score);
          EXPECT_EQ(top, Hits(every.begin(), every.begin() + k))
              << q.debug_string() << " segment " << s << " k " << k;
        }
      }
    }
  }
}

TEST_F(PhraseQueryTest, ConstructionAndTerms) {
  PhraseTerms terms = {{2, Term::from_field_text(fields_.text, "c")},
                       {0, Term::from_field_text(fields_.text, "a")}};
  const PhraseQuery q(terms, 1);
  // The terms were passed with offset 2 first. The constructor sorts them by offset, and both the
  // debug string and the later phrase logic see them in that order.
  EXPECT_EQ(q.phrase_terms()[0].first, 0u);
  std::vector<std::pair<std::string, bool>> seen;
  q.query_terms(
      [&](const Term& t, bool positions) { seen.emplace_back(t.debug_string(), positions); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].second);
  EXPECT_EQ(q.debug_string(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, " +
                Term::from_field_text(fields_.text, "a").debug_string() + "), (2, " +
                Term::from_field_text(fields_.text, "c").debug_string() + ")], slop: 1 }");
  // A single term is refused because a phrase relates at least two positions. The next check
  // refuses terms from different fields, whose positions cannot be compared.
  EXPECT_THROW(PhraseQuery({{0, Term::from_field_text(fields_.text, "a")}}, 0), AssertionFailure);
  EXPECT_THROW(PhraseQuery({{0, Term::from_field_text(fields_.text, "a")},
                            {1, Term::from_field_text(fields_.freq_only, "b")}},
                           0),
               AssertionFailure);
}

TEST(CarryingIntersection, KeepsBothSidesWithTheirSmallestSlop) {
  std::vector<uint32_t> head = {2, 10}, spare;
  std::vector<uint8_t> slops = {0, 1}, spare_slops;
  const std::vector<uint32_t> next = {3, 11, 30};
  // 2 pairs with 3 at a distance of 1 and nothing carried, so both are kept with 1. 10 pairs with
  // 11 at a distance of 1 plus the carried 1, so both are kept with 2, just within the slop. 30 is
  // left over and is 20 away from 10, so it is dropped.
  EXPECT_EQ(intersection_count_with_carrying_slop(head, slops, next, 2, true, spare, spare_slops),
            2u);
  EXPECT_EQ(head, (std::vector<uint32_t>{2, 3, 10, 11}));
  EXPECT_EQ(slops, (std::vector<uint8_t>{1, 1, 2, 2}));
  std::vector<uint32_t> empty;
  EXPECT_EQ(intersection_count_with_carrying_slop(head, slops, empty, 2, true, spare, spare_slops),
            0u);
  // An empty list on the other side leaves no candidates, so the head from the previous call is
  // cleared and not left as it was.
  EXPECT_TRUE(head.empty());
}

}  // namespace
}  // namespace kestrow::search::query
