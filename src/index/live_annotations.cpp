#include "index/live_annotations.h"

#include "index/json_fields.h"
#include "library_files/annotations.h"

namespace marrowby_lib::index {

using namespace json_fields;

std::vector<ResolvedAnno> resolve_live_annotations(const std::vector<nlohmann::json>& events) {
  std::vector<ResolvedAnno> out;
  for (const library_files::LiveAnnotation& a : library_files::fold_live_annotations(events)) {
    const nlohmann::json& created = *a.created;
    out.push_back(ResolvedAnno{
        .kind = string_or_empty(created, "kind"),
        .document_id = string_or_empty(created, "document_id"),
        .slide_page = whole_or_zero(created, "slide_page"),
        .timestamp_ms = whole_or_zero(created, "timestamp_ms"),
        .content = a.content != nullptr ? std::optional<std::string>(*a.content) : std::nullopt,
    });
  }
  return out;
}

}  // namespace marrowby_lib::index
