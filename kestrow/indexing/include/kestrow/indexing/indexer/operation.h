// The operations an index writer stamps: every added document and every delete carries the opstamp
// the writer's stamper handed out for it. Stamps grow in the order they are handed out, so the
// stamps of one segment's documents rise with their ids but are not always consecutive.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrow/documents/schema/document.h"
#include "kestrow/segment/query/doc_matcher.h"

namespace kestrow::indexing::indexer {

using Opstamp = uint64_t;

// One added document with its stamp.
struct AddOperation {
  Opstamp opstamp = 0;
  documents::schema::KestrowDocument document;
};

// One delete: every document the target matches and that is older than the stamp is deleted.
struct DeleteOperation {
  Opstamp opstamp = 0;
  std::unique_ptr<segment::query::DocMatcher> target;
};

}  // namespace kestrow::indexing::indexer
