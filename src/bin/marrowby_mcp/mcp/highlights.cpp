#include "mcp/highlights.h"

#include <map>

#include "marrowby_json/utf8.h"
#include "mcp/fs.h"
#include "mcp/library.h"
#include "mcp/library_walk.h"

namespace marrowby_mcp {

namespace {

// The string under `key` of the object under `object_key`, if both are there.
std::optional<std::string> nested_string(const Json& event, std::string_view object_key,
                                         std::string_view key) {
  const Json* obj = member(event, object_key);
  if (obj == nullptr) return std::nullopt;
  return string_member(*obj, key);
}

Json live_annotation(const Json& event, const std::string& id) {
  Json a = Json::object();
  a["annotation_id"] = id;
  a["kind"] = string_member(event, "kind").value_or("");
  a["document_id"] = member_or_null(event, "document_id");
  a["slide_page"] = member_or_null(event, "slide_page");
  a["text"] = nested_string(event, "geometry", "content").value_or("");
  a["color"] = nested_string(event, "style", "color").value_or("");
  a["timestamp_ms"] = member_or_null(event, "timestamp_ms");
  return a;
}

}  // namespace

std::vector<Json> resolve_live_annotations(const std::vector<Json>& events) {
  std::map<std::string, Json> live;
  std::vector<std::string> order;
  for (const Json& event : events) {
    auto t = string_member(event, "t");
    if (!t) continue;
    if (*t == "slide_annotation") {
      auto id = string_member(event, "annotation_id");
      if (!id || id->empty()) continue;
      if (!live.contains(*id)) order.push_back(*id);
      live[*id] = live_annotation(event, *id);
    } else if (*t == "slide_annotation_update") {
      auto it = live.find(string_member(event, "annotation_id").value_or(""));
      if (it == live.end()) continue;
      if (auto content = nested_string(event, "geometry", "content")) it->second["text"] = *content;
      if (auto color = nested_string(event, "style", "color")) it->second["color"] = *color;
    } else if (*t == "slide_annotation_delete") {
      if (auto id = string_member(event, "annotation_id")) live.erase(*id);
    }
  }
  std::vector<Json> result;
  for (const auto& id : order) {
    auto it = live.find(id);
    if (it == live.end()) continue;
    result.push_back(std::move(it->second));
    live.erase(it);
  }
  return result;
}

ToolStatus write_get_highlights(const Json& arguments, TextWriter& out) {
  auto course_arg = string_member(arguments, "course");
  auto session_arg = string_member(arguments, "session_id");
  auto kind_filter = string_member(arguments, "kind");

  out.begin_array();
  auto walked = for_each_session(course_arg, [&](const SessionAt& at) {
    if (session_arg && at.session != *session_arg) return true;
    const fs::Below log = {at.course, at.session, "events.jsonl"};
    if (!fs::metadata_ok(at.root, log)) return true;
    auto text = fs::read_text(at.root, log);
    if (!text) return true;  // an unreadable log counts as one without events
    for (Json& a : resolve_live_annotations(library::parse_event_lines(*text))) {
      const std::string kind = a["kind"].get<std::string>();
      if (kind != "text" && kind != "highlight") continue;
      if (kind_filter && kind != *kind_filter) continue;
      a["course"] = at.course;
      a["session_id"] = marrowby_json::utf8::to_valid_utf8(at.session);
      out.value(a);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  out.end_array();
  return {};
}

ToolOutcome get_highlights_text(const Json& arguments) {
  return tool_text(write_get_highlights, arguments);
}

}  // namespace marrowby_mcp
