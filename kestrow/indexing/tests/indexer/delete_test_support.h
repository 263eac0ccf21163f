// Test helpers for deletes: a query weight that matches a fixed list of documents (the writer
// offers no delete of its own, so this stands in for a parsed delete query).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrow/indexing/indexer/operation.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::indexing::indexer::testing {

class DocListWeight : public search::query::Weight {
 public:
  explicit DocListWeight(std::vector<formats::query::DocId> docs) : docs_(std::move(docs)) {}

  Result<search::query::BoxedScorer> scorer(const segment::index::SegmentReader&,
                                            float) const override {
    return std::unexpected(KestrowError::internal_error("no scorer"));
  }
  Result<formats::query::Explanation> explain(const segment::index::SegmentReader&,
                                              formats::query::DocId) const override {
    return std::unexpected(KestrowError::internal_error("no explanation"));
  }
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 segment::query::DocBlockCallback callback) const override {
    std::vector<formats::query::DocId> in_segment;
    for (auto d : docs_)
      if (d < reader.max_doc()) in_segment.push_back(d);
    callback(std::span<const formats::query::DocId>(in_segment));
    return {};
  }

 private:
  std::vector<formats::query::DocId> docs_;
};

inline DeleteOperation delete_docs(Opstamp opstamp, std::vector<formats::query::DocId> docs) {
  return DeleteOperation{opstamp, std::make_unique<DocListWeight>(std::move(docs))};
}

}  // namespace kestrow::indexing::indexer::testing
