// Query: what to find, independent of any index state. It can be copied (`box_clone`), printed
// (`debug_string`), asked for the terms it uses, and compiled into a Weight for one searcher.
//
// `explain` and `count` have defaults over the weight: explain compiles with scoring enabled and
// asks the weight about the address's segment (the address must belong to the searcher); count
// compiles with scoring disabled and adds up the segments' counts, the first error ending it.
// Queries are immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrow/documents/schema/term.h"
#include "kestrow/files/doc_address.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/query/explanation.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/query/function_ref.h"

namespace kestrow::search::query {

using formats::query::Explanation;
using segment::query::FunctionRef;

// Called once per term with whether the query needs its positions.
using TermVisitor = FunctionRef<void(const documents::schema::Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
  virtual Result<BoxedWeight> weight(const ScoringMode& mode) const = 0;
  virtual Result<Explanation> explain(const core::Searcher& searcher, DocAddress address) const;
  virtual Result<uint64_t> count(const core::Searcher& searcher) const;
  // Reports nothing by default.
  virtual void query_terms(TermVisitor visitor) const;
};

using BoxedQuery = std::unique_ptr<Query>;

}  // namespace kestrow::search::query
