#include "index/marker_query.h"

#include <mutex>
#include <unordered_map>

#include "index/engine/chunk.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/memory_segment.h"
#include "index/markers.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/weight.h"

namespace marrowby_lib::index {

namespace {

using kestrow::documents::schema::KestrowDocument;
using kestrow::formats::query::TERMINATED;

// The marker's document: the searched text in the text field, the source "marker".
KestrowDocument marker_document(const LogMarker& marker) {
  const auto m = marker_of(marker.event);
  const IndexFields fields;
  KestrowDocument doc;
  doc.add_text(fields.source, "marker");
  doc.add_text(fields.text, m ? m->searched_text() : std::string(" "));
  return doc;
}

// The segment of each marker list, kept while the list lives. Lists are told apart by address
// and checked by a weak pointer, so a list freed and another made at its address is never taken
// for it.
class MarkerSegments {
 public:
  kestrow::Result<std::shared_ptr<const MemorySegment>> of(const LogMarkers& markers) {
    const void* key = markers.get();
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(key); it != kept_.end() && !it->second.list.expired() &&
                                       it->second.list.lock() == markers) {
        return it->second.segment;
      }
    }
    std::vector<KestrowDocument> documents;
    documents.reserve(markers->size());
    for (const LogMarker& m : *markers) documents.push_back(marker_document(m));
    auto segment = MemorySegment::build(kept_lecture_schema(), kept_lecture_tokenizers(), documents);
    if (!segment) return std::unexpected(std::move(segment.error()));
    std::lock_guard lock(mutex_);
    if (kept_.size() >= 2 * live_ + 64) {
      std::erase_if(kept_, [](const auto& e) { return e.second.list.expired(); });
      live_ = kept_.size();
    }
    kept_[key] = Kept{markers, *segment};
    ++live_;
    return *segment;
  }

 private:
  struct Kept {
    std::weak_ptr<const std::vector<LogMarker>> list;
    std::shared_ptr<const MemorySegment> segment;
  };
  std::mutex mutex_;
  std::unordered_map<const void*, Kept> kept_;
  size_t live_ = 0;
};

MarkerSegments& segments() {
  static MarkerSegments kept;
  return kept;
}

}  // namespace

struct MarkerQuery::Impl {
  kestrow::search::query::BoxedWeight weight;
};

std::expected<MarkerQuery, std::string> MarkerQuery::parse(std::string_view query) {
  const kestrow::search::query::query_parser::QueryParser parser(kept_lecture_schema(), {IndexFields{}.text},
                                                                 kept_lecture_tokenizers());
  auto parsed = parser.parse_query(query);
  if (!parsed) return std::unexpected("parse query: " + parsed.error().to_string());
  auto weight =
      (*parsed)->weight(kestrow::search::query::ScoringMode::disabled_from_schema(kept_lecture_schema()));
  if (!weight) return std::unexpected("search: " + weight.error().to_string());
  auto impl = std::make_shared<Impl>();
  impl->weight = std::move(*weight);
  return MarkerQuery(std::move(impl));
}

std::expected<std::vector<size_t>, std::string> MarkerQuery::matching(
    const LogMarkers& markers) const {
  std::vector<size_t> out;
  if (!markers || markers->empty()) return out;
  auto segment = segments().of(markers);
  if (!segment) return std::unexpected(segment.error().to_string());
  auto scorer = impl_->weight->scorer((*segment)->reader(), 1.0f);
  if (!scorer) return std::unexpected("search: " + scorer.error().to_string());
  for (auto doc = (*scorer)->doc(); doc != TERMINATED; doc = (*scorer)->advance()) {
    if (doc < markers->size()) out.push_back(doc);
  }
  return out;
}

}  // namespace marrowby_lib::index
