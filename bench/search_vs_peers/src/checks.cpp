/*
 * Judges an engine's hits against the reference index at two strengths. check_hits tests the
 * count, the ordinals, the order of the engine's own scores and whether the documents match, and
 * returns at the first problem. matches_bm25_top ignores the engine's scores: it recomputes the
 * exact ones for a single-term answer and compares documents and order. probe_terms picks the
 * vocabulary words to be asked alone.
 */
#include "search_vs_peers/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace search_vs_peers {

std::optional<std::string> check_hits(const bench_corpus::ReferenceIndex& reference,
                                      const bench_corpus::Query& query, size_t k,
                                      bench_corpus::Positions positions,
                                      std::span<const Hit> hits) {
  const size_t want = reference.count_matches(query, k, positions);
  if (hits.size() != want) return fmt::format("{} hits, {} expected", hits.size(), want);
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    // An ordinal past the last document has to stop here, before matches() looks it up below.
    if (h.doc >= reference.num_docs()) return fmt::format("hit {} is no document", h.doc);
    if (!seen.insert(h.doc).second) return fmt::format("document {} comes twice", h.doc);
    if (!std::isfinite(h.score)) return fmt::format("document {} has score {}", h.doc, h.score);
    // The finite test has to come first: a NaN compares false with everything and would pass this
    // one. Equal neighbours are allowed.
    if (i > 0 && h.score > hits[i - 1].score) {
      return fmt::format("scores rise at hit {} ({} after {})", i, h.score, hits[i - 1].score);
    }
    if (!reference.matches(query, h.doc, positions)) {
      return fmt::format("document {} does not match", h.doc);
    }
  }
  return std::nullopt;
}

std::vector<std::string> probe_terms(const bench_corpus::ReferenceIndex& reference) {
  std::vector<std::string> out;
  for (uint32_t id = 0; id < reference.vocabulary_size(); ++id) {
    const std::string& term = reference.term(id);
    // Where char is signed, bytes from 0x80 up are negative, so the comparison needs the cast.
    // size() below counts bytes, not letters.
    const bool beyond_ascii = std::any_of(
        term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (term.size() >= 16 || beyond_ascii) out.push_back(term);
  }
  return out;
}

bool matches_bm25_top(const bench_corpus::ReferenceIndex& reference,
                      const bench_corpus::Query& query, size_t k, std::span<const Hit> hits,
                      bench_corpus::Lengths lengths) {
  if (query.terms.size() != 1) return false;
  const auto term = reference.term_id(query.terms.front());
  // A term outside the vocabulary matches no document, so only an empty answer agrees.
  if (!term) return hits.empty();
  const auto top = reference.bm25_top(*term, k, lengths);
  if (top.size() != hits.size()) return false;
  if (top.empty()) return true;

  const double cut = top.back().score;
  // The tolerance is relative above a score of 1 and absolute below it: a cut of 12 allows 1.2e-8,
  // a cut of 0.3 allows 1e-9.
  const double tolerance = 1e-9 * std::max(1.0, std::abs(cut));
  auto ties_cut = [&](double s) { return std::abs(s - cut) <= tolerance; };

  std::unordered_set<uint32_t> best, got;
  for (const auto& d : top) best.insert(d.doc);
  double previous = INFINITY;
  for (const Hit& h : hits) {
    got.insert(h.doc);
    const double s = reference.bm25(*term, h.doc, lengths);
    if (!best.contains(h.doc) && !ties_cut(s)) return false;
    if (s > previous + 1e-9 * std::max(1.0, std::abs(previous))) return false;  // out of BM25 order
    previous = s;
  }
  // The loop showed that no hit is too weak; this shows that no better document was left out. With
  // k = 3 and exact scores 9, 7, 7, 7, two of the three sevens will do, but the 9 must be there.
  return std::all_of(top.begin(), top.end(), [&](const bench_corpus::ScoredDoc& d) {
    return got.contains(d.doc) || ties_cut(d.score);
  });
}

}  // namespace search_vs_peers
