#pragma once
// Fixed-seed query sets drawn from a corpus's reference index. The same index, count and seed give
// the same queries on every machine (the generator uses its own range reduction, never a standard
// distribution, whose results the standard leaves to the library).
//
// - term: one term whose rank in the frequency order is drawn log-uniformly, so the set spans the
//   most common words, the middle and the rare tail;
// - or: 2 to 4 distinct terms drawn the same way;
// - and: 2 or 3 distinct terms of one randomly drawn document, so each query has at least one hit;
// - phrase2, phrase3: two or three tokens at consecutive positions of one randomly drawn document;
// - and3, or3: as and and or, with exactly three terms.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bench_corpus/query.h"
#include "bench_corpus/reference_index.h"

namespace bench_corpus {

struct QuerySetOptions {
  size_t per_kind = 200;
  uint64_t seed = 20240611;
};

// `per_kind` queries of every kind, grouped by kind in the order of kAllKinds. Fails when the
// corpus cannot give some kind (fewer than 4 terms, no document with 2 or 3 distinct terms, no run
// of 2 or 3 consecutive tokens).
std::expected<std::vector<Query>, std::string> generate_queries(const ReferenceIndex& index,
                                                                const QuerySetOptions& options);

}  // namespace bench_corpus
