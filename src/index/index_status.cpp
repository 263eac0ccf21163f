#include "index/index_status.h"

#include <sys/stat.h>

#include "common/open_below.h"
#include "index/engine/library_sources.h"

namespace marrowby_lib::index {

namespace {

// Whether a session folder is a session as its record's stamp shows it: a record that is a link,
// or is there but is no file (a FIFO, a folder), makes none, as the walk and the window's listing
// have it; a missing or broken one still does.
bool is_session(const SessionSources& sources) {
  const FileStamp& record = sources.record;
  if (record.refused != 0)
    return record.refused % 1000 != 1 + int(marrowby_lib::common::LibraryFileError::Kind::Link);
  return S_ISREG(record.mode);
}

}  // namespace

IndexStatus status_of(const Manifest& manifest, const LibrarySources* held) {
  uint64_t sessions = manifest.sessions.size();
  if (held) {
    sessions = 0;
    for (const auto& [course, in_course] : held->courses)
      for (const auto& [folder, sources] : in_course) sessions += is_session(sources) ? 1 : 0;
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
  if (s.damaged) out["damaged"] = true;
  return out;
}

}  // namespace marrowby_lib::index
