#pragma once
// The live slide annotations of one session, folded from its event log in order: a
// "slide_annotation" with a non-empty string id creates (or replaces) the annotation of that id, a
// "slide_annotation_update" for a known id replaces only its content (a string
// "geometry"."content"), a "slide_annotation_delete" removes it. The result lists each live
// annotation once, at the place of its first creation, also when it was deleted and created again.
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
