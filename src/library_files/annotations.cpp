/*
 * Replays a session's events once, in order, to find which slide annotations are left at the end.
 * A list of slots keeps the order of first creation, and a map leads from each id to its slot's
 * index. Deleting only clears a slot's flag, so indexes never shift; the live slots are copied out
 * last. The results hold pointers into the events, not copies of their text.
 */
#include "library_files/annotations.h"

#include <string_view>
#include <unordered_map>

#include "marrowby_json/members.h"

namespace marrowby_lib::library_files {

namespace {

using marrowby_json::member;
using marrowby_json::string_member;

// The string under `key` of the object under `object_key`.
const std::string* nested_string(const nlohmann::json& event, std::string_view object_key,
                                 std::string_view key) {
  const nlohmann::json* object = member(event, object_key);
  return object != nullptr ? string_member(*object, key) : nullptr;
}

}  // namespace

std::vector<LiveAnnotation> fold_live_annotations(std::span<const nlohmann::json> events) {
  struct Slot {
    LiveAnnotation annotation;
    bool live = false;
  };
  std::vector<Slot> slots;                               // by first creation
  // Indexes, not pointers, because the slots move when the vector grows. The keys view strings
  // inside the events.
  std::unordered_map<std::string_view, size_t> slot_of;  // every id ever created
  const auto live_slot = [&](const std::string* id) -> Slot* {
    if (id == nullptr) return nullptr;
    auto it = slot_of.find(*id);
    return it != slot_of.end() && slots[it->second].live ? &slots[it->second] : nullptr;
  };

  for (const nlohmann::json& event : events) {
    const std::string* t = string_member(event, "t");
    if (t == nullptr) continue;
    const std::string* id = string_member(event, "annotation_id");
    if (*t == "slide_annotation") {
      if (id == nullptr || id->empty()) continue;
      // A known id keeps its old index. Creating a, then b, deleting a and creating a again puts a
      // back in slot 0, so the result is a, b.
      auto [it, fresh] = slot_of.try_emplace(*id, slots.size());
      if (fresh) slots.emplace_back();
      // The whole slot is overwritten, so no content or colour of an earlier creation lingers when
      // the new event has none.
      slots[it->second] = Slot{{.id = id,
                                .created = &event,
                                .content = nested_string(event, "geometry", "content"),
                                .color = nested_string(event, "style", "color")},
                               true};
    } else if (*t == "slide_annotation_update") {
      Slot* slot = live_slot(id);
      if (slot == nullptr) continue;
      // Content and colour are taken separately: an update with only one leaves the other as it
      // was. An empty string still replaces the old value.
      if (const std::string* content = nested_string(event, "geometry", "content"))
        slot->annotation.content = content;
      if (const std::string* color = nested_string(event, "style", "color"))
        slot->annotation.color = color;
    } else if (*t == "slide_annotation_delete") {
      if (Slot* slot = live_slot(id)) slot->live = false;
    }
  }

  std::vector<LiveAnnotation> out;
  out.reserve(slots.size());
  for (const Slot& slot : slots) {
    if (slot.live) out.push_back(slot.annotation);
  }
  return out;
}

}  // namespace marrowby_lib::library_files
