#include "mcp/index_answer.h"

#include <malloc.h>

#include <cmath>

#include "index/lecture_index.h"

namespace marrowby_mcp {

namespace {

using marrowby_lib::index::ChunkHit;

// Freed heap memory held past a search: more than this and it is given back to the system.
constexpr size_t kHeldFreeBytes = 32u << 20;

// A search that read a large log into the index's memory part, or let such a part go, frees far
// more than the allocator gives back by itself (the freed pages stay with the process, for its
// life): given back at once when that much is held. Asking is cheap; giving back walks the heap.
void give_back_freed_memory() {
  if (::mallinfo2().fordblks > kHeldFreeBytes) ::malloc_trim(0);
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::expected<std::vector<ChunkHit>, std::string> lecture_index_search(
    std::string_view query, const std::optional<std::string>& course, uint64_t top_k,
    const std::vector<std::string>& include) {
  auto r = marrowby_lib::index::assistant_lecture_index().search(
      {.query = std::string(query), .course = course, .top_k = top_k, .include = include});
  give_back_freed_memory();
  return r;
}

Json index_hit(const ChunkHit& hit) {
  const double score = static_cast<double>(hit.score);
  Json out = Json::object();
  out["course"] = hit.course;
  out["doc_id"] = or_null(hit.doc_id);
  out["page"] = or_null(hit.page);
  out["score"] = std::isfinite(score) ? Json(score) : Json(nullptr);
  out["session_id"] = hit.session_id;
  out["source"] = std::string(marrowby_lib::index::source_name(hit.source));
  out["text"] = hit.text;
  out["timestamp_ms"] = or_null(hit.timestamp_ms);
  return out;
}

std::optional<std::vector<Json>> bm25_hits(const IndexSearch& search, std::string_view query,
                                           const std::optional<std::string>& course, uint64_t top_k,
                                           const std::vector<std::string>& sources) {
  auto hits = search(query, course, top_k, sources);
  if (!hits) return std::nullopt;
  std::vector<Json> out;
  out.reserve(hits->size());
  for (const ChunkHit& hit : *hits) out.push_back(index_hit(hit));
  return out;
}

}  // namespace marrowby_mcp
