/*
 * Turns a session's log events into typed rows for the index, one for each annotation the shared
 * fold yields, in the fold's order.
 */
#include "index/live_annotations.h"

#include "library_files/annotations.h"
#include "marrowby_json/members.h"

namespace marrowby_lib::index {

std::vector<ResolvedAnno> resolve_live_annotations(const std::vector<nlohmann::json>& events) {
  std::vector<ResolvedAnno> out;
  for (const library_files::LiveAnnotation& a : library_files::fold_live_annotations(events)) {
    const nlohmann::json& created = *a.created;
    // A missing field does not drop the row: without "slide_page" it is kept with page 0. The
    // content text is copied, so the row owns it.
    out.push_back(ResolvedAnno{
        .kind = marrowby_json::string_member_or(created, "kind", ""),
        .document_id = marrowby_json::string_member_or(created, "document_id", ""),
        .slide_page = marrowby_json::whole_member(created, "slide_page").value_or(0),
        .timestamp_ms = marrowby_json::whole_member(created, "timestamp_ms").value_or(0),
        .content = a.content != nullptr ? std::optional<std::string>(*a.content) : std::nullopt,
    });
  }
  return out;
}

}  // namespace marrowby_lib::index
