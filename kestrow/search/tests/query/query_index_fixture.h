// Test helper for the queries over real segments: an index of a given schema in a RamDirectory,
// segments written with the segment fixture, a searcher over them, and the documents a query
// matches per segment (with scoring on or off).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "indexer/segment_test_support.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/core/searcher.h"
#include "kestrow/search/query/query.h"
#include "support/segment_fixture.h"

namespace kestrow::search::query::testing {

using formats::query::DocId;

struct Hit {
  uint32_t segment;
  DocId doc;
  float score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

class QueryIndex {
 public:
  explicit QueryIndex(documents::schema::Schema schema) {
    auto index = kestrow::testing::create_index(dir_, std::move(schema));
    EXPECT_TRUE(index) << index.error().to_string();
    index_.emplace(std::move(*index));
  }

  const documents::schema::Schema& schema() const { return index_->schema(); }
  const handle::index::Index& index() const { return *index_; }

  // One segment per list of documents, committed together.
  core::Searcher searcher(
      const std::vector<std::vector<documents::schema::KestrowDocument>>& segments) {
    std::vector<segment::index::SegmentMeta> metas;
    for (const auto& docs : segments) {
      auto meta = kestrow::testing::write_segment(*index_, {.docs = docs});
      EXPECT_TRUE(meta) << meta.error().to_string();
      metas.push_back(std::move(*meta));
    }
    return committed(metas);
  }
  // One segment written by the engine's own segment writer, which also indexes JSON objects.
  core::Searcher searcher_written(const std::vector<documents::schema::KestrowDocument>& docs) {
    return committed({kestrow::testing::write_documents(*index_, docs).meta});
  }

 private:
  core::Searcher committed(const std::vector<segment::index::SegmentMeta>& metas) {
    EXPECT_TRUE(kestrow::testing::commit(*index_, metas));
    auto reader =
        index_->reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader->searcher();
  }

  files::directory::RamDirectory dir_;
  std::optional<handle::index::Index> index_;
};

// Every (segment, doc, score) the query's weight yields, through for_each.
inline Result<std::vector<Hit>> hits(const Query& query, const core::Searcher& searcher,
                                     bool scoring) {
  auto weight = query.weight(scoring ? ScoringMode::enabled_from_searcher(searcher)
                                     : ScoringMode::disabled_from_searcher(searcher));
  if (!weight) return std::unexpected(std::move(weight.error()));
  std::vector<Hit> out;
  for (uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    auto r = (*weight)->for_each(searcher.segment_reader(s), [&](DocId doc, float score) {
      out.push_back({s, doc, score});
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// The doc ids of segment 0 that the query matches.
inline std::vector<DocId> docs_of(const Query& query, const core::Searcher& searcher,
                                  bool scoring = false) {
  auto found = hits(query, searcher, scoring);
  EXPECT_TRUE(found) << found.error().to_string();
  std::vector<DocId> out;
  if (found) {
    for (const Hit& h : *found) out.push_back(h.doc);
  }
  return out;
}

}  // namespace kestrow::search::query::testing
