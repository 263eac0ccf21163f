// Weight: a query compiled for one searcher, shared by all its segments (and by the threads that
// collect them): it makes one scorer per segment and drives iterations over it.
//
// The iteration operations call back per document (`for_each`), per block of up to 64 documents
// (`for_each_no_score`) or per document with a returned score threshold (`for_each_pruning`,
// where only scores strictly greater than the current threshold are offered). Their defaults build
// a boxed scorer with boost 1.0 and run the loops below over it; a weight that knows its scorer's
// concrete type overrides them and runs the same loop templates over that type, so that the
// per-document calls are direct. Every operation returns its error before calling any callback.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrow/files/error.h"
#include "kestrow/formats/query/explanation.h"
#include "kestrow/search/query/scorer.h"
#include "kestrow/segment/query/doc_matcher.h"
#include "kestrow/segment/query/function_ref.h"

namespace kestrow::segment::index {
class SegmentReader;
}

namespace kestrow::search::query {

using formats::query::DOC_BLOCK_LEN;
using formats::query::DocBlock;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;
using segment::query::DocBlockCallback;
using segment::query::DocMatcher;
using segment::query::FunctionRef;

using ScoredDocCallback = FunctionRef<void(DocId, float)>;
// Returns the new threshold.
using PruningCallback = FunctionRef<float(DocId, float)>;

// InvalidArgument "Document #(<doc>) does not match".
KestrowError not_matching_error(DocId doc);

// Every document with its score, in order.
template <typename S, typename F>
void for_each_scored_doc(S& scorer, F&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    callback(doc, scorer.score());
  }
}

// Blocks of up to 64 ids until a block comes out short; called at least once.
template <typename S, typename F>
void for_each_doc_block(S& scorer, F&& callback) {
  alignas(64) DocId block[DOC_BLOCK_LEN];
  size_t n;
  do {
    n = scorer.fill_buffer(DocBlock(block, DOC_BLOCK_LEN));
    callback(std::span<const DocId>(block, n));
  } while (n == DOC_BLOCK_LEN);
}

// Offers each document whose score is strictly greater than the threshold (never a tie, never a
// NaN score); the callback's result becomes the threshold at once.
template <typename S, typename F>
void for_each_pruned_doc(float threshold, S& scorer, F&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    const float score = scorer.score();
    if (score > threshold) threshold = callback(doc, score);
  }
}

// Runs the loop over a freshly built scorer (held by value or boxed), or returns the error that
// building it gave; the weights' iterations are written with it.
template <typename Built, typename Loop>
Result<void> run_on_built(Result<Built> built, Loop&& loop) {
  if (!built) return std::unexpected(std::move(built.error()));
  loop(as_ref(*built));
  return {};
}

class Weight : public DocMatcher {
 public:
  virtual ~Weight() = default;

  virtual Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                                     float boost) const = 0;
  virtual Result<Explanation> explain(const segment::index::SegmentReader& reader,
                                      DocId doc) const = 0;
  // The matching alive documents of the segment (all matches when it has no deletes).
  virtual Result<uint32_t> count(const segment::index::SegmentReader& reader) const;
  virtual Result<void> for_each(const segment::index::SegmentReader& reader,
                                ScoredDocCallback callback) const;
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 DocBlockCallback callback) const override;
  virtual Result<void> for_each_pruning(float threshold,
                                        const segment::index::SegmentReader& reader,
                                        PruningCallback callback) const;
};

using BoxedWeight = std::unique_ptr<Weight>;

}  // namespace kestrow::search::query
