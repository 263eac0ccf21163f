#pragma once
// Holds one engine's answer to one query against the reference index, so that no engine is faster
// by doing less: a short or wrong answer fails instead of being timed.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_corpus/query.h"
#include "bench_corpus/reference_index.h"
#include "search_vs_peers/engine.h"

namespace search_vs_peers {

// The first problem of an answer, in words, or nothing when it is sound:
// - exactly min(k, matching documents) hits: no stopping early, no dropped matches;
// - no document twice, every score finite, scores never rising;
// - every hit matches the query: it holds the term, one of the terms, all of them, or the phrase at
//   consecutive positions (counted the way the engine counts them).
std::optional<std::string> check_hits(const bench_corpus::ReferenceIndex& reference,
                                      const bench_corpus::Query& query, size_t k,
                                      bench_corpus::Positions positions, std::span<const Hit> hits);

// For a single-term query: whether the hits are the documents of the exact BM25 top k in BM25
// order, with document lengths as the engine keeps them. Documents whose exact score equals (to a
// relative 1e-9) the k-th best may stand in for one another, and tied documents may come in any
// order.
// The terms that the probe step asks one by one, in vocabulary order: every term of 16 bytes or
// more (past the inline buffer of a short string, up to the longest kept token) and every term
// with a character beyond ASCII (lower-cased through the Unicode tables). Where an engine's
// tokenizer garbles or drops such words, a term's answer comes up short or finds nothing.
std::vector<std::string> probe_terms(const bench_corpus::ReferenceIndex& reference);

bool matches_bm25_top(const bench_corpus::ReferenceIndex& reference,
                      const bench_corpus::Query& query, size_t k, std::span<const Hit> hits,
                      bench_corpus::Lengths lengths = bench_corpus::Lengths::Exact);

}  // namespace search_vs_peers
