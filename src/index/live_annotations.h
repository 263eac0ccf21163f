#pragma once
// The live slide annotations of one session as the rebuild indexes them: the fold that every reader
// of a log shares (library_files/annotations.h), with the creating event's fields typed and the
// latest content; the colour is not indexed. Each live annotation is listed once, at the place of
// its first creation, also when it was deleted and created again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace marrowby_lib::index {

struct ResolvedAnno {
  std::string kind;                    // "kind" when a string, else ""
  std::string document_id;             // "document_id" when a string, else ""
  uint64_t slide_page = 0;             // "slide_page" when a non-negative integer, else 0
  uint64_t timestamp_ms = 0;           // likewise
  std::optional<std::string> content;  // "geometry"."content" when a string

  bool operator==(const ResolvedAnno&) const = default;
};

std::vector<ResolvedAnno> resolve_live_annotations(const std::vector<nlohmann::json>& events);

}  // namespace marrowby_lib::index
