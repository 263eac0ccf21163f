#pragma once
// What the window's search finds: the index's hits, then the markers found by reading the event
// logs (markers stay out of the index).
//
// JSON form for the page: one array, the index hits first as chunk_hit.h writes them, then one
// object per marker with the same keys in the same order and one more at the end:
//   {"source":"marker","course","session_id","doc_id":null,"page","timestamp_ms","text","score":null,
//    "marker"}
// where "text" is the marker's note, "marker" its label, "page" its "slide_page" when a positive
// whole number (else null) and "timestamp_ms" its time when a non-negative whole number (else null;
// a marker at 0 keeps 0).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "index/chunk_hit.h"

namespace marrowby_lib::index {

inline constexpr const char* kMarkerSourceName = "marker";

struct MarkerHit {
  std::string course;
  std::string session_id;
  std::string marker;  // the label
  std::string note;
  std::optional<uint64_t> page;
  std::optional<uint64_t> timestamp_ms;

  bool operator==(const MarkerHit&) const = default;
};

struct LibraryHits {
  std::vector<ChunkHit> indexed;   // best first
  std::vector<MarkerHit> markers;  // in library order

  bool operator==(const LibraryHits&) const = default;
};

nlohmann::ordered_json to_json(const LibraryHits& hits);

}  // namespace marrowby_lib::index
