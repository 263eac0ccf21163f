/*
 * Replays a list of event lines and returns the annotations that are still present at the end, in
 * the order they were created. Each line is matched by its annotation_id: a map leads from the id
 * to a slot in a list, and create, update and delete lines act on that slot. Lines with missing or
 * wrongly typed fields are skipped or get defaults, because the small readers return null or
 * nullopt instead of throwing.
 */
#include "events/annotations.h"

#include <string_view>
#include <unordered_map>

namespace marrowby_lib::events {
namespace {

// The pointer leads into the given object, so it is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative number may be held as a signed integer, so both forms are accepted. Negative and
// floating-point values, even 3.0, give nullopt.
std::optional<uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

// The text of object[outer][inner], when it is text.
std::optional<std::string> nested_text(const nlohmann::json& object, std::string_view outer,
                                       std::string_view inner) {
  const nlohmann::json* value = member(object, outer);
  if (value == nullptr) return std::nullopt;
  return text_member(*value, inner);
}

void set_nested(nlohmann::json& object, const char* outer, const char* inner,
                const std::string& text) {
  nlohmann::json& holder = object[outer];
  // operator[] adds a null when the key is absent. That null, or any other non-object, is
  // replaced, since the next line needs an object.
  if (!holder.is_object()) holder = nlohmann::json::object();
  holder[inner] = text;
}

Annotation from_line(std::string id, const nlohmann::json& line) {
  Annotation a;
  a.annotation_id = std::move(id);
  a.kind = text_member(line, "kind").value_or("");
  a.document_id = text_member(line, "document_id").value_or("");
  a.slide_page = unsigned_member(line, "slide_page");
  a.timestamp_ms = unsigned_member(line, "timestamp_ms").value_or(0);
  a.content = nested_text(line, "geometry", "content").value_or("");
  a.color = nested_text(line, "style", "color");
  a.event = line;
  return a;
}

}  // namespace

std::vector<Annotation> fold_annotations(const std::vector<nlohmann::json>& events) {
  // An id in live always points to a filled slot. Indexes are stored because growing the vector
  // would invalidate pointers.
  std::vector<std::optional<Annotation>> slots;  // creation order; deleted ones become empty
  std::unordered_map<std::string, size_t> live;  // id -> slot

  for (const nlohmann::json& line : events) {
    const auto kind = text_member(line, "t");
    if (!kind) continue;
    const auto id = text_member(line, "annotation_id");
    if (!id) continue;

    if (*kind == "slide_annotation") {
      if (id->empty()) continue;
      Annotation a = from_line(*id, line);
      if (auto it = live.find(*id); it != live.end()) {
        // A repeated create for a live id replaces the content but keeps the original position.
        slots[it->second] = std::move(a);
      } else {
        live.emplace(*id, slots.size());
        slots.emplace_back(std::move(a));
      }
    } else if (*kind == "slide_annotation_update") {
      auto it = live.find(*id);
      if (it == live.end()) continue;
      // An update changes only content and color, each just when present, and writes both to the
      // stored event too so the two stay in step.
      Annotation& a = *slots[it->second];
      if (auto content = nested_text(line, "geometry", "content")) {
        a.content = *content;
        set_nested(a.event, "geometry", "content", *content);
      }
      if (auto color = nested_text(line, "style", "color")) {
        a.color = *color;
        set_nested(a.event, "style", "color", *color);
      }
    } else if (*kind == "slide_annotation_delete") {
      auto it = live.find(*id);
      if (it == live.end()) continue;
      // The slot is emptied, not erased, so other indexes stay right. Creating A and B, deleting A
      // and creating it again gives B, A.
      slots[it->second].reset();
      live.erase(it);
    }
  }

  std::vector<Annotation> out;
  out.reserve(live.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace marrowby_lib::events
