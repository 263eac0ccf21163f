#pragma once
// The state of the lecture search index as the page sees it, read back from the manifest of the
// last full rebuild. An index built by an earlier version of the rebuild (manifest.h,
// kContentVersion) is out of date: it is still built, and must be built again. A built index whose
// files the engine cannot open (a segment damaged under the program, say) is damaged: it answers
// nothing until it is built again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "index/manifest.h"

namespace marrowby_lib::index {

struct IndexStatus {
  bool built = false;
  uint32_t schema_version = 0;
  uint64_t total_chunks = 0;
  uint64_t transcript_chunks = 0;
  uint64_t slide_chunks = 0;
  uint64_t annotation_chunks = 0;
  uint64_t sessions_indexed = 0;  // sessions as the library holds them: course and folder
  std::optional<std::string> last_built_at;
  bool out_of_date = false;  // built by an earlier version: to be rebuilt
  bool damaged = false;      // built, and cannot be opened: to be rebuilt

  bool operator==(const IndexStatus&) const = default;
};

struct LibrarySources;

// Built, with the manifest's version, counts and time, out of date when the manifest says so. The
// sessions are counted from the record of what the index was built from, `held`, where there is
// one: a course folder and a session folder each (two courses' sessions of one folder name are
// two), else from the manifest's entries, which are keyed by folder name alone.
IndexStatus status_of(const Manifest& manifest, const LibrarySources* held = nullptr);

// Keys in declaration order; an absent last_built_at is null; "damaged" only where it is true.
nlohmann::ordered_json to_json(const IndexStatus& status);

}  // namespace marrowby_lib::index
