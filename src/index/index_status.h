#pragma once
// The state of the lecture search index as the page sees it, read back from the manifest of the
// last full rebuild, and the removal of the whole index folder.
#include <cstdint>
#include <expected>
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
  uint64_t sessions_indexed = 0;  // entries of the manifest's sessions map
  std::optional<std::string> last_built_at;

  bool operator==(const IndexStatus&) const = default;
};

// Built, with the manifest's version, counts and time.
IndexStatus status_of(const Manifest& manifest);

// Keys in declaration order; an absent last_built_at is null.
nlohmann::ordered_json to_json(const IndexStatus& status);

// No manifest (or none reachable without following a link): not built, all zeros. Errors: "no home
// directory", the system's text when it cannot be read, the JSON reader's text when it is not a
// valid manifest (the file is left alone).
std::expected<IndexStatus, std::string> search_index_status();

// Removes the folder ".index" with everything in it; nothing there is success. A link there is
// removed itself, never followed. Errors: "no home directory" or the system's text (whatever was
// removed before the failure stays removed).
std::expected<void, std::string> delete_search_index();

}  // namespace marrowby_lib::index
