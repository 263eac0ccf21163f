#include "index/index_status.h"

#include "index/engine/library_sources.h"

namespace marrowby_lib::index {

IndexStatus status_of(const Manifest& manifest, const LibrarySources* held) {
  uint64_t sessions = manifest.sessions.size();
  if (held) {
    sessions = 0;
    for (const auto& [course, in_course] : held->courses) sessions += in_course.size();
  }
  return IndexStatus{
      .built = true,
      .schema_version = manifest.schema_version,
      .total_chunks = manifest.total_chunks,
      .transcript_chunks = manifest.transcript_chunks,
      .slide_chunks = manifest.slide_chunks,
      .annotation_chunks = manifest.annotation_chunks,
      .sessions_indexed = sessions,
      .last_built_at = manifest.last_built_at,
      .out_of_date = manifest.out_of_date(),
  };
}

nlohmann::ordered_json to_json(const IndexStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["built"] = s.built;
  out["schema_version"] = s.schema_version;
  out["total_chunks"] = s.total_chunks;
  out["transcript_chunks"] = s.transcript_chunks;
  out["slide_chunks"] = s.slide_chunks;
  out["annotation_chunks"] = s.annotation_chunks;
  out["sessions_indexed"] = s.sessions_indexed;
  out["last_built_at"] =
      s.last_built_at ? nlohmann::ordered_json(*s.last_built_at) : nlohmann::ordered_json(nullptr);
  out["out_of_date"] = s.out_of_date;
  return out;
}

}  // namespace marrowby_lib::index
