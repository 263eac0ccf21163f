/*
 * Joins the index's hits and the markers into one JSON array, appending an object for each marker
 * after the hits already converted.
 */
#include "index/library_hits.h"

namespace marrowby_lib::index {

nlohmann::ordered_json to_json(const LibraryHits& hits) {
  nlohmann::ordered_json out = to_json(hits.indexed);
  for (const MarkerHit& m : hits.markers) {
    nlohmann::ordered_json hit = nlohmann::ordered_json::object();
    hit["source"] = kMarkerSourceName;
    hit["course"] = m.course;
    hit["session_id"] = m.session_id;
    hit["doc_id"] = nullptr;
    // Both arms are made ordered_json because a number and nullptr share no type for the
    // conditional.
    hit["page"] = m.page ? nlohmann::ordered_json(*m.page) : nlohmann::ordered_json(nullptr);
    hit["timestamp_ms"] =
        m.timestamp_ms ? nlohmann::ordered_json(*m.timestamp_ms) : nlohmann::ordered_json(nullptr);
    hit["text"] = m.note;
    hit["score"] = nullptr;
    hit["marker"] = m.marker;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace marrowby_lib::index
