#pragma once
// The live slide annotations of one session, folded from its event lines in file order:
// - "slide_annotation" with a non-empty string "annotation_id" creates the annotation of that id,
//   or replaces it while it is live;
// - "slide_annotation_update" for a live id takes a string "geometry"."content" as its new text and
//   a string "style"."color" as its new colour; anything else of it is left as created;
// - "slide_annotation_delete" with a string id removes it.
// Updates and deletes for ids not live, and every other line, change nothing. Each live
// annotation is listed once, at the place of its first creation, also when it was deleted and
// created again (then with the values of its last creation).
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace marrowby_lib::library_files {

// Views into the folded events, which must outlive it.
struct LiveAnnotation {
  const std::string* id = nullptr;          // the non-empty "annotation_id"
  const nlohmann::json* created = nullptr;  // the creating event, whatever else it holds
  const std::string* content = nullptr;     // the latest string "geometry"."content"; null: none
  const std::string* color = nullptr;       // the latest string "style"."color"; null: none
};

std::vector<LiveAnnotation> fold_live_annotations(std::span<const nlohmann::json> events);

}  // namespace marrowby_lib::library_files
