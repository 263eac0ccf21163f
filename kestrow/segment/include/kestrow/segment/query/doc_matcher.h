// DocMatcher: the documents that something matches in one segment, handed over in blocks of
// ids. Deletes are held as one (the index writer needs nothing more of a query to apply them);
// every compiled query (Weight) is one.
#pragma once

#include <span>

#include "kestrow/files/error.h"
#include "kestrow/formats/query/docset.h"
#include "kestrow/segment/query/function_ref.h"

namespace kestrow::segment::index {
class SegmentReader;
}

namespace kestrow::segment::query {

using formats::query::DocId;

// The ids of one block; the last call may carry an empty block.
using DocBlockCallback = FunctionRef<void(std::span<const DocId>)>;

class DocMatcher {
 public:
  virtual ~DocMatcher() = default;

  // The matching documents of the segment, block by block; an error comes before any callback.
  virtual Result<void> for_each_no_score(const index::SegmentReader& reader,
                                         DocBlockCallback callback) const = 0;
};

}  // namespace kestrow::segment::query
