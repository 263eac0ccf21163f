/*
 * Draws a repeatable set of queries from the terms and documents of a ReferenceIndex. A Generator
 * first sorts documents by which query kinds they can supply, then make() draws one query at a
 * time from a single seeded random stream. Because that stream is shared, each draw depends on all
 * draws before it, so reordering or adding draws changes the later queries for the same seed.
 */
#include "bench_corpus/query_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace bench_corpus {

namespace {

// mt19937_64's output sequence is fixed by the standard; the reductions below are ours.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Takes a remainder, so n must not be zero; callers check for empty lists first.
  uint64_t below(uint64_t n) { return gen_() % n; }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1); 1.0
  // itself cannot occur.
  double unit() { return static_cast<double>(gen_() >> 11) * 0x1p-53; }

 private:
  std::mt19937_64 gen_;
};

std::vector<uint32_t> distinct_terms(const ReferenceIndex& index, uint32_t doc) {
  const auto terms = index.doc_terms(doc);
  std::vector<uint32_t> out(terms.begin(), terms.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Token indexes of a document where `n` tokens at consecutive positions start.
std::vector<size_t> phrase_starts(const ReferenceIndex& index, uint32_t doc, size_t n) {
  const auto pos = index.doc_positions(doc);
  std::vector<size_t> out;
  for (size_t i = 0; i + n <= pos.size(); ++i) {
    // Positions rise within a document, so ends that are n - 1 apart leave no room for a gap.
    // Positions 0, 2, 3 with n = 2 give only index 1, since 2 - 0 is not 1 but 3 - 2 is.
    if (pos[i + n - 1] - pos[i] == n - 1) out.push_back(i);
  }
  return out;
}

// Holds a reference to the index, which must outlive it. Slot n - 2 of each document table serves
// queries of n terms.
class Generator {
 public:
  Generator(const ReferenceIndex& index, uint64_t seed) : index_(index), rng_(seed) {
    for (uint32_t doc = 0; doc < index.num_docs(); ++doc) {
      const size_t distinct = distinct_terms(index, doc).size();
      if (distinct >= 2) and_docs_[0].push_back(doc);
      if (distinct >= 3) and_docs_[1].push_back(doc);
      if (!phrase_starts(index, doc, 2).empty()) phrase_docs_[0].push_back(doc);
      if (!phrase_starts(index, doc, 3).empty()) phrase_docs_[1].push_back(doc);
    }
  }

  std::expected<Query, std::string> make(QueryKind kind) {
    switch (kind) {
      case QueryKind::Term:
        return Query{kind, {index_.term(ranked_term())}};
      case QueryKind::Or:
        // Gives 2 to 4 terms; the And case below gives 2 or 3.
        return any_of(2 + rng_.below(3), QueryKind::Or);
      case QueryKind::And:
        return all_of(2 + rng_.below(2), QueryKind::And);
      case QueryKind::Phrase2:
        return phrase(2);
      case QueryKind::Phrase3:
        return phrase(3);
      case QueryKind::And3:
        return all_of(3, QueryKind::And3);
      case QueryKind::Or3:
        return any_of(3, QueryKind::Or3);
    }
    return std::unexpected("unknown query kind");
  }

 private:
  // A term id whose rank in the frequency order is log-uniform over [0, vocabulary size).
  uint32_t ranked_term() {
    const size_t v = index_.vocabulary_size();
    // With 600 terms, a draw of 0.5 gives exp(0.5 * ln 601), about 24.5, hence rank 23. The added
    // 1.0 lets the last rank be reached, and the clamps below absorb rounding at either end. An
    // empty vocabulary would make v - 1 wrap, so generate_queries refuses it beforehand.
    const double r =
        std::floor(std::exp(rng_.unit() * std::log(static_cast<double>(v) + 1.0))) - 1.0;
    const size_t rank = std::min(v - 1, static_cast<size_t>(std::max(0.0, r)));
    return index_.terms_by_frequency()[rank];
  }

  std::expected<Query, std::string> any_of(size_t n, QueryKind kind) {
    // Repeated ids are thrown away and drawn again, so with fewer terms than n the loop would
    // never end; 4 is the largest n asked for.
    if (index_.vocabulary_size() < 4) return std::unexpected("the corpus has fewer than 4 terms");
    std::vector<uint32_t> ids;
    while (ids.size() < n) {
      const uint32_t id = ranked_term();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return with_terms(kind, ids);
  }

  std::expected<Query, std::string> all_of(size_t n, QueryKind kind) {
    const auto& docs = and_docs_[n - 2];
    if (docs.empty()) return std::unexpected(fmt::format("no document has {} distinct terms", n));
    // The document was listed for having at least n distinct terms, so pool.size() - i below stays
    // above zero.
    std::vector<uint32_t> pool = distinct_terms(index_, docs[rng_.below(docs.size())]);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < n; ++i) {
      const size_t k = i + rng_.below(pool.size() - i);  // a partial Fisher-Yates shuffle
      std::swap(pool[i], pool[k]);
      ids.push_back(pool[i]);
    }
    return with_terms(kind, ids);
  }

  std::expected<Query, std::string> phrase(size_t n) {
    const auto& docs = phrase_docs_[n - 2];
    if (docs.empty())
      return std::unexpected(fmt::format("no document has {} consecutive tokens", n));
    const uint32_t doc = docs[rng_.below(docs.size())];
    // Cannot be empty, as the constructor listed only documents with such a run. Unlike all_of,
    // the phrase may repeat a term.
    const auto starts = phrase_starts(index_, doc, n);
    const size_t start = starts[rng_.below(starts.size())];
    const auto terms = index_.doc_terms(doc).subspan(start, n);
    return with_terms(n == 2 ? QueryKind::Phrase2 : QueryKind::Phrase3,
                      std::vector<uint32_t>(terms.begin(), terms.end()));
  }

  Query with_terms(QueryKind kind, const std::vector<uint32_t>& ids) const {
    Query q{kind, {}};
    for (uint32_t id : ids) q.terms.push_back(index_.term(id));
    return q;
  }

  const ReferenceIndex& index_;
  Rng rng_;
  std::vector<uint32_t> and_docs_[2];     // documents with at least 2 and at least 3 distinct terms
  std::vector<uint32_t> phrase_docs_[2];  // documents with a run of 2 and of 3 consecutive tokens
};

}  // namespace

// Returns per_kind queries for each kind, grouped in the order of kAllKinds. The first kind that
// cannot be drawn fails the whole call, and the queries made so far are dropped.
std::expected<std::vector<Query>, std::string> generate_queries(const ReferenceIndex& index,
                                                                const QuerySetOptions& options) {
  if (index.vocabulary_size() == 0) return std::unexpected("the corpus has no terms");
  Generator gen(index, options.seed);
  std::vector<Query> out;
  out.reserve(options.per_kind * kAllKinds.size());
  for (QueryKind kind : kAllKinds) {
    for (size_t i = 0; i < options.per_kind; ++i) {
      auto q = gen.make(kind);
      if (!q)
        return std::unexpected(
            fmt::format("cannot draw {} queries: {}", kind_name(kind), q.error()));
      out.push_back(std::move(*q));
    }
  }
  return out;
}

}  // namespace bench_corpus
