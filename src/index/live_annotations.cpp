#include "index/live_annotations.h"

#include <unordered_map>

#include "index/json_fields.h"

namespace marrowby_lib::index {

namespace {

using namespace json_fields;

std::optional<std::string> content_of(const nlohmann::json& event) {
  const nlohmann::json* geometry = member(event, "geometry");
  if (geometry == nullptr) return std::nullopt;
  const std::string* content = string_at(*geometry, "content");
  return content != nullptr ? std::optional<std::string>(*content) : std::nullopt;
}

ResolvedAnno from_event(const nlohmann::json& event) {
  return ResolvedAnno{
      .kind = string_or_empty(event, "kind"),
      .document_id = string_or_empty(event, "document_id"),
      .slide_page = whole_or_zero(event, "slide_page"),
      .timestamp_ms = whole_or_zero(event, "timestamp_ms"),
      .content = content_of(event),
  };
}

}  // namespace

std::vector<ResolvedAnno> resolve_live_annotations(const std::vector<nlohmann::json>& events) {
  std::unordered_map<std::string, ResolvedAnno> live;
  std::vector<std::string> order;  // ids in creation order; never shrinks
  for (const nlohmann::json& event : events) {
    const std::string* t = string_at(event, "t");
    if (t == nullptr) continue;
    const std::string* id = string_at(event, "annotation_id");
    if (*t == "slide_annotation") {
      if (id == nullptr || id->empty()) continue;
      // A re-created id is listed again; the walk below takes each annotation out at its first
      // place, so the later entry finds nothing.
      if (!live.contains(*id)) order.push_back(*id);
      live.insert_or_assign(*id, from_event(event));
    } else if (*t == "slide_annotation_update") {
      auto it = live.find(id != nullptr ? *id : std::string());
      if (it == live.end()) continue;
      if (auto content = content_of(event)) it->second.content = std::move(content);
    } else if (*t == "slide_annotation_delete") {
      if (id != nullptr) live.erase(*id);
    }
  }
  std::vector<ResolvedAnno> out;
  out.reserve(live.size());
  for (const std::string& id : order) {
    auto it = live.find(id);
    if (it == live.end()) continue;
    out.push_back(std::move(it->second));
    live.erase(it);
  }
  return out;
}

}  // namespace marrowby_lib::index
