// Test helpers for deletes: a query weight that matches a fixed list of documents (the writer
// offers no delete of its own, so this stands in for a parsed delete query).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrow/index/segment_reader.h"
#include "kestrow/indexer/operation.h"
#include "kestrow/query/weight.h"

namespace kestrow::indexer::testing {

class DocListWeight : public query::Weight {
 public:
  explicit DocListWeight(std::vector<query::DocId> docs) : docs_(std::move(docs)) {}

  Result<query::BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    return std::unexpected(KestrowError::internal_error("no scorer"));
  }
  Result<query::Explanation> explain(const index::SegmentReader&, query::DocId) const override {
    return std::unexpected(KestrowError::internal_error("no explanation"));
  }
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 query::DocBlockCallback callback) const override {
    std::vector<query::DocId> in_segment;
    for (auto d : docs_)
      if (d < reader.max_doc()) in_segment.push_back(d);
    callback(std::span<const query::DocId>(in_segment));
    return {};
  }

 private:
  std::vector<query::DocId> docs_;
};

inline DeleteOperation delete_docs(Opstamp opstamp, std::vector<query::DocId> docs) {
  return DeleteOperation{opstamp, std::make_unique<DocListWeight>(std::move(docs))};
}

}  // namespace kestrow::indexer::testing
