#pragma once
// The current set of slide annotations of a session, folded from its event log in order:
//   - "slide_annotation" with a non-empty text "annotation_id" creates the annotation of that id (a
//   repeat
//     for an id still present replaces it in place);
//   - a later "slide_annotation_update" for a known id takes a text "geometry"."content" as the new
//   text and
//     a text "style"."color" as the new colour; absent members leave the old values;
//   - "slide_annotation_delete" for a known id drops it.
// Updates and deletes for ids not seen are ignored, as are lines that are not objects. The search
// index build and the assistant server read annotations through this fold.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace marrowby_lib::events {

struct Annotation {
  std::string annotation_id;
  std::string kind;         // "highlight" or "text"; empty when the line had no text "kind"
  std::string document_id;  // empty when absent
  std::optional<uint64_t> slide_page;
  uint64_t timestamp_ms = 0;  // 0 when absent or not an unsigned integer
  std::string content;        // "geometry"."content" as updated; empty when never given as text
  std::optional<std::string> color;  // "style"."color" as updated
  // The creating line as written, with the updates applied to "geometry"."content" and
  // "style"."color"; the page's own members ride along unread.
  nlohmann::json event;
};

// Live annotations in the order they were created.
std::vector<Annotation> fold_annotations(const std::vector<nlohmann::json>& events);

}  // namespace marrowby_lib::events
