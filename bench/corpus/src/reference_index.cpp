/*
 * Indexes a corpus in memory by plain means and answers matching, counting and BM25 questions from
 * it. The constructor does all the building: it stores every token's term id and position in flat
 * arrays cut up by doc_starts_, and a posting list for each term. Later calls only read. Posting
 * lists are in ascending document order because documents are indexed in order, and the binary
 * searches depend on that. Term and document ids passed in are used as subscripts without a range
 * check.
 */
#include "bench_corpus/reference_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "bench_corpus/plain_tokenizer.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"

namespace bench_corpus {

ReferenceIndex::ReferenceIndex(const Corpus& corpus) {
  // Past this limit the 32-bit loop counter below could not reach the document count and would
  // wrap around.
  if (corpus.documents.size() >= std::numeric_limits<uint32_t>::max()) {
    std::fputs("reference index: too many documents for 32-bit ids\n", stderr);
    std::abort();
  }
  PlainTokenizer tokenizer;
  // One entry more than there are documents, so that doc + 1 is valid for the last one too.
  // Documents of 3 and 2 tokens give 0, 3, 5.
  doc_starts_.reserve(corpus.documents.size() + 1);
  doc_starts_.push_back(0);
  std::vector<uint32_t> doc_terms;
  for (uint32_t doc = 0; doc < corpus.documents.size(); ++doc) {
    const size_t first = token_terms_.size();
    tokenizer.tokenize(corpus.documents[doc], [&](const PlainToken& token) {
      auto it = ids_.find(std::string_view(token.text));
      uint32_t id;
      if (it == ids_.end()) {
        // Ids are handed out in order of first appearance. terms_ and postings_ grow together, so
        // one id indexes both.
        id = static_cast<uint32_t>(terms_.size());
        terms_.push_back(token.text);
        postings_.emplace_back();
        ids_.emplace(token.text, id);
      } else {
        id = it->second;
      }
      token_terms_.push_back(id);
      token_positions_.push_back(token.position);
    });
    doc_starts_.push_back(token_terms_.size());

    // Term frequencies of this document: its term ids sorted, each run one posting.
    doc_terms.assign(token_terms_.begin() + static_cast<ptrdiff_t>(first), token_terms_.end());
    std::sort(doc_terms.begin(), doc_terms.end());
    // Sorted ids 4, 4, 7 add a posting with frequency 2 to term 4 and one with frequency 1 to term
    // 7. Each document thus appears at most once in a list, which makes the list's size the
    // document frequency.
    for (size_t i = 0; i < doc_terms.size();) {
      size_t j = i + 1;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      postings_[doc_terms[i]].push_back({doc, static_cast<uint32_t>(j - i)});
      i = j;
    }
  }
  by_frequency_.resize(terms_.size());
  std::iota(by_frequency_.begin(), by_frequency_.end(), 0u);
  // Most frequent first, by number of documents and not of occurrences. Ties go by the term's
  // text, so the order does not depend on which term was met first.
  std::sort(by_frequency_.begin(), by_frequency_.end(), [this](uint32_t a, uint32_t b) {
    if (postings_[a].size() != postings_[b].size())
      return postings_[a].size() > postings_[b].size();
    return terms_[a] < terms_[b];
  });
}

std::optional<uint32_t> ReferenceIndex::term_id(std::string_view term) const {
  auto it = ids_.find(term);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::span<const uint32_t> ReferenceIndex::doc_terms(uint32_t doc) const {
  return std::span(token_terms_).subspan(doc_starts_[doc], doc_starts_[doc + 1] - doc_starts_[doc]);
}

std::span<const uint64_t> ReferenceIndex::doc_positions(uint32_t doc) const {
  return std::span(token_positions_)
      .subspan(doc_starts_[doc], doc_starts_[doc + 1] - doc_starts_[doc]);
}

bool ReferenceIndex::has_term(uint32_t term, uint32_t doc) const {
  const auto& list = postings_[term];
  auto it = std::lower_bound(list.begin(), list.end(), doc,
                             [](const Posting& p, uint32_t d) { return p.doc < d; });
  return it != list.end() && it->doc == doc;
}

// Keeps the order and number of the query's terms; a term the corpus lacks becomes an empty entry.
std::vector<std::optional<uint32_t>> ReferenceIndex::resolve(const Query& query) const {
  std::vector<std::optional<uint32_t>> ids;
  ids.reserve(query.terms.size());
  for (const auto& t : query.terms) ids.push_back(term_id(t));
  return ids;
}

// Tries every token as the start of the phrase. Contiguous asks only that the tokens follow each
// other in the token list, while the other mode also needs their positions to rise by one each.
// Where a dropped word leaves x at position 0 and y at 2, the phrase "x y" matches only as
// Contiguous.
bool ReferenceIndex::phrase_at(std::span<const uint32_t> terms, uint32_t doc,
                               Positions positions) const {
  const auto dt = doc_terms(doc);
  const auto dp = doc_positions(doc);
  const size_t n = terms.size();
  if (n == 0 || dt.size() < n) return false;
  for (size_t i = 0; i + n <= dt.size(); ++i) {
    if (dt[i] != terms[0]) continue;
    bool found = true;
    for (size_t j = 1; j < n && found; ++j) {
      found =
          dt[i + j] == terms[j] && (positions == Positions::Contiguous || dp[i + j] == dp[i] + j);
    }
    if (found) return true;
  }
  return false;
}

bool ReferenceIndex::matches(const Query& query, uint32_t doc, Positions positions) const {
  const auto ids = resolve(query);
  // Without this, all_of over no terms would be true and an empty conjunction would match every
  // document.
  if (ids.empty()) return false;
  auto holds = [&](const std::optional<uint32_t>& id) { return id && has_term(*id, doc); };
  switch (query.kind) {
    case QueryKind::Term:
    case QueryKind::Or:
    case QueryKind::Or3:
      return std::any_of(ids.begin(), ids.end(), holds);
    case QueryKind::And:
    case QueryKind::And3:
      return std::all_of(ids.begin(), ids.end(), holds);
    case QueryKind::Phrase2:
    case QueryKind::Phrase3: {
      // Rules out most documents cheaply, and makes sure every id has a value before it is
      // dereferenced below.
      if (!std::all_of(ids.begin(), ids.end(), holds)) return false;
      std::vector<uint32_t> terms;
      for (const auto& id : ids) terms.push_back(*id);
      return phrase_at(terms, doc, positions);
    }
  }
  return false;
}

// Counts matching documents but stops at limit, so a result equal to limit means at least that
// many.
size_t ReferenceIndex::count_matches(const Query& query, size_t limit, Positions positions) const {
  const auto ids = resolve(query);
  if (limit == 0 || ids.empty()) return 0;
  if (query.kind == QueryKind::Term || is_disjunction(query.kind)) {
    std::vector<uint32_t> docs;
    for (const auto& id : ids) {
      if (!id) continue;
      // A single list this long already settles the answer, with no need to merge.
      if (doc_freq(*id) >= limit) return limit;
      for (const auto& p : postings_[*id]) docs.push_back(p.doc);
    }
    // A document holding several of the terms is in several lists and must count once: lists 1, 3
    // and 3, 5 merge to 1, 3, 3, 5, which is 3 documents.
    std::sort(docs.begin(), docs.end());
    const auto distinct = static_cast<size_t>(std::unique(docs.begin(), docs.end()) - docs.begin());
    return std::min(limit, distinct);
  }
  // All terms must be present: walk the shortest list and test each of its documents.
  if (!std::all_of(ids.begin(), ids.end(), [](const auto& id) { return id.has_value(); })) return 0;
  const auto shortest = *std::min_element(
      ids.begin(), ids.end(),
      [this](const auto& a, const auto& b) { return doc_freq(*a) < doc_freq(*b); });
  size_t count = 0;
  for (const auto& p : postings_[*shortest]) {
    if (matches(query, p.doc, positions) && ++count == limit) break;
  }
  return count;
}

// Scores one term in one document. For a document of average length norm equals kK1, so a single
// occurrence scores exactly idf.
double ReferenceIndex::bm25_score(size_t doc_freq, uint32_t term_freq, uint32_t doc,
                                  Lengths lengths) const {
  const double n_docs = num_docs();
  const double df = static_cast<double>(doc_freq);
  // The added 1.0 keeps the logarithm above zero even for a term found in every document. With 10
  // documents and a frequency of 1 it is ln(1 + 9.5 / 1.5), about 1.99.
  const double idf = std::log(1.0 + (n_docs - df + 0.5) / (df + 0.5));
  const double avg = static_cast<double>(total_tokens()) / n_docs;
  const double tf = term_freq;
  const uint32_t exact = static_cast<uint32_t>(doc_length(doc));
  // Unless exact lengths are asked for, the length goes through the engine's fieldnorm id and
  // back, so it takes the value that id stands for.
  const double length =
      lengths == Lengths::Exact
          ? exact
          : kestrow::formats::fieldnorm::FieldNormReader::id_to_fieldnorm(
                kestrow::formats::fieldnorm::FieldNormReader::fieldnorm_to_id(exact));
  const double norm = kK1 * (1.0 - kB + kB * length / avg);
  return idf * tf * (kK1 + 1.0) / (tf + norm);
}

// A document without the term scores 0.
double ReferenceIndex::bm25(uint32_t term, uint32_t doc, Lengths lengths) const {
  const auto& list = postings_[term];
  auto it = std::lower_bound(list.begin(), list.end(), doc,
                             [](const Posting& p, uint32_t d) { return p.doc < d; });
  if (it == list.end() || it->doc != doc) return 0.0;
  return bm25_score(list.size(), it->term_freq, doc, lengths);
}

// Returns at most k documents, best first, and fewer when the term's list is shorter. Equal scores
// are ordered by lower document id, which makes the result fully determined.
std::vector<ScoredDoc> ReferenceIndex::bm25_top(uint32_t term, size_t k, Lengths lengths) const {
  const auto& list = postings_[term];
  std::vector<ScoredDoc> all;
  all.reserve(list.size());
  for (const auto& p : list)
    all.push_back({p.doc, bm25_score(list.size(), p.term_freq, p.doc, lengths)});
  const size_t keep = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(),
                    [](const ScoredDoc& a, const ScoredDoc& b) {
                      return a.score != b.score ? a.score > b.score : a.doc < b.doc;
                    });
  all.resize(keep);
  return all;
}

}  // namespace bench_corpus
