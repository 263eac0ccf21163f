#include "index/marker_query.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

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

// The segment of the markers of some lists, in their order, and where each list's markers begin.
struct Combined {
  std::vector<std::weak_ptr<const std::vector<LogMarker>>> lists;
  std::vector<uint32_t> starts;  // the first document of each list, then the end
  std::shared_ptr<const MemorySegment> segment;
  uint64_t used = 0;
};

// The segments of the sets of lists asked for lately. Lists are told apart by address and checked
// by a weak pointer, so a list freed and another made at its address is never taken for it.
class CombinedSegments {
 public:
  static constexpr size_t kKept = 16;

  kestrow::Result<std::shared_ptr<Combined>> of(const std::vector<LogMarkers>& lists) {
    std::vector<const void*> key;
    key.reserve(lists.size());
    for (const LogMarkers& list : lists) key.push_back(list.get());
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(key); it != kept_.end() && holds(*it->second, lists)) {
        it->second->used = ++clock_;
        return it->second;
      }
    }
    auto made = std::make_shared<Combined>();
    std::vector<KestrowDocument> documents;
    for (const LogMarkers& list : lists) {
      made->lists.emplace_back(list);
      made->starts.push_back(static_cast<uint32_t>(documents.size()));
      if (!list) continue;
      for (const LogMarker& m : *list) documents.push_back(marker_document(m));
    }
    made->starts.push_back(static_cast<uint32_t>(documents.size()));
    auto segment =
        MemorySegment::build(kept_lecture_schema(), kept_lecture_tokenizers(), documents);
    if (!segment) return std::unexpected(std::move(segment.error()));
    made->segment = std::move(*segment);

    std::lock_guard lock(mutex_);
    made->used = ++clock_;
    kept_[std::move(key)] = made;
    if (kept_.size() > kKept) {
      auto oldest = kept_.begin();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->second->used < oldest->second->used) oldest = it;
      kept_.erase(oldest);
    }
    return made;
  }

 private:
  static bool holds(const Combined& kept, const std::vector<LogMarkers>& lists) {
    for (size_t k = 0; k < lists.size(); ++k) {
      if (kept.lists[k].lock() != lists[k]) return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::vector<const void*>, std::shared_ptr<Combined>> kept_;
  uint64_t clock_ = 0;
};

CombinedSegments& segments() {
  static CombinedSegments kept;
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
  if (!markers || markers->empty()) return std::vector<size_t>{};
  auto all = matching_all({markers});
  if (!all) return std::unexpected(std::move(all.error()));
  return std::move(all->front());
}

std::expected<std::vector<std::vector<size_t>>, std::string> MarkerQuery::matching_all(
    const std::vector<LogMarkers>& lists) const {
  std::vector<std::vector<size_t>> out(lists.size());
  const bool any = std::any_of(lists.begin(), lists.end(),
                               [](const LogMarkers& list) { return list && !list->empty(); });
  if (!any) return out;
  auto combined = segments().of(lists);
  if (!combined) return std::unexpected(combined.error().to_string());
  const std::vector<uint32_t>& starts = (*combined)->starts;
  auto scorer = impl_->weight->scorer((*combined)->segment->reader(), 1.0f);
  if (!scorer) return std::unexpected("search: " + scorer.error().to_string());
  size_t list = 0;
  for (auto doc = (*scorer)->doc(); doc != TERMINATED; doc = (*scorer)->advance()) {
    if (doc >= starts.back()) break;
    while (doc >= starts[list + 1]) ++list;  // documents come in ascending order
    out[list].push_back(doc - starts[list]);
  }
  return out;
}

std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        const MarkerWalk& walk,
                                                        const MarkersFound& found) {
  std::string course;
  std::vector<std::string> sessions;
  std::vector<LogMarkers> lists;
  std::optional<std::string> failed;
  bool stopped = false;
  // The lists of the course gathered so far, matched at once and handed on in order.
  const auto flush = [&]() -> bool {
    if (lists.empty()) return true;
    auto matched = query.matching_all(lists);
    if (!matched) {
      failed = std::move(matched.error());
      return false;
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      if (!found(course, sessions[k], lists[k], (*matched)[k])) {
        stopped = true;
        return false;
      }
    }
    sessions.clear();
    lists.clear();
    return true;
  };
  auto walked = walk([&](const std::string& c, const std::string& session,
                         const LogMarkers& markers) {
    if (!lists.empty() && c != course && !flush()) return false;
    course = c;
    sessions.push_back(session);
    lists.push_back(markers);
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!stopped && !failed) flush();
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace marrowby_lib::index
