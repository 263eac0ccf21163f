/*
 * Connects the lecture index to the search tools: one function wraps the index as a callable, and
 * bm25_hits runs such a callable and turns each hit into JSON through the form it is given.
 */
#include "mcp/index_answer.h"

#include <cmath>

#include "index/lecture_index.h"
#include "index/library_index_state.h"

namespace marrowby_mcp {

namespace {

using marrowby_lib::index::ChunkHit;

template <class T>
Json or_null(const std::optional<T>& v) {
  // Presence is tested, not the value: a page of 0 stays 0, and only an absent one becomes null.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

IndexSearch lecture_index_search(const marrowby_lib::index::LibraryIndexState& state) {
  const marrowby_lib::index::LectureIndex& index = state.assistant_index();
  // The lambda holds a reference to the index, so copies of the returned function all search the
  // same one.
  return [&index](std::string_view query, const std::optional<std::string>& course, uint64_t top_k,
                  const std::vector<std::string>& include) {
    return index.search(
        {.query = std::string(query), .course = course, .top_k = top_k, .include = include});
  };
}

Json transcript_hit(const ChunkHit& hit) {
  const double score = static_cast<double>(hit.score);
  Json out = Json::object();
  out["course"] = hit.course;
  // JSON has no way to write NaN or infinity.
  out["score"] = std::isfinite(score) ? Json(score) : Json(nullptr);
  out["session_id"] = hit.session_id;
  out["text"] = hit.text;
  out["timestamp_ms"] = or_null(hit.timestamp_ms);
  return out;
}

Json index_hit(const ChunkHit& hit) {
  Json out = transcript_hit(hit);
  out["doc_id"] = or_null(hit.doc_id);
  out["page"] = or_null(hit.page);
  out["source"] = std::string(marrowby_lib::index::source_name(hit.source));
  return out;
}

std::optional<std::vector<Json>> bm25_hits(const IndexSearch& search, std::string_view query,
                                           const std::optional<std::string>& course, uint64_t top_k,
                                           const std::vector<std::string>& sources, HitForm form) {
  // Calling an empty std::function would throw, so a missing search is caught first.
  if (!search) return std::nullopt;
  auto hits = search(query, course, top_k, sources);
  // Only an error gives nothing; a search that finds no hits returns an empty list, which still
  // counts as an answer.
  if (!hits) return std::nullopt;
  std::vector<Json> out;
  out.reserve(hits->size());
  for (const ChunkHit& hit : *hits) out.push_back(form(hit));
  return out;
}

}  // namespace marrowby_mcp
