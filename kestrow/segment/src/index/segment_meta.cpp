/*
 * Keeps the records that describe a segment, their JSON form and the tracked handles around them.
 * SegmentMetaInventory::track registers a plain InnerSegmentMeta and returns a SegmentMeta that is
 * given the inventory as well. With it, the with_ methods can register a changed record under the
 * same id and leave the existing handle as it was. File names come from the id, plus the delete
 * opstamp for the delete file, so a new delete state changes only that one name.
 */
#include "kestrow/segment/index/segment_meta.h"

#include <fmt/format.h>

#include "json_records.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::segment::index {

using marrowby_json::Failure;
using marrowby_json::Node;

std::string DeleteMeta::debug_string() const {
  return kestrow_common::DebugStruct("DeleteMeta")
      .field("num_deleted_docs", num_deleted_docs)
      .field("opstamp", opstamp)
      .finish();
}

// The temporary store flag sits behind a shared pointer that must be set before this is called. A
// relaxed load is enough, as no other data is read on the strength of it.
std::string InnerSegmentMeta::debug_string() const {
  return kestrow_common::DebugStruct("InnerSegmentMeta")
      .field("segment_id", segment_id)
      .field("max_doc", max_doc)
      .field("deletes", deletes)
      .field("include_temp_doc_store", include_temp_doc_store->load(std::memory_order_relaxed))
      .finish();
}

// The include_temp_doc_store flag is not saved; read gives it a fixed value instead.
nlohmann::ordered_json to_json(const InnerSegmentMeta& meta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["segment_id"] = meta.segment_id.hyphenated();
  out["max_doc"] = meta.max_doc;
  if (meta.deletes) {
    nlohmann::ordered_json deletes = nlohmann::ordered_json::object();
    deletes["num_deleted_docs"] = meta.deletes->num_deleted_docs;
    deletes["opstamp"] = meta.deletes->opstamp;
    out["deletes"] = std::move(deletes);
  } else {
    // Having no deletes is written as an explicit null, so the key is present for each segment.
    out["deletes"] = nullptr;
  }
  return out;
}

Failure read(const Node& node, DeleteMeta& out) {
  if (node.kind == Node::Kind::Array) {
    if (Failure f = detail::check_record_array(node, 2, 2, "DeleteMeta")) return f;
    if (Failure f = marrowby_json::read(node.items[0], out.num_deleted_docs)) return f;
    return marrowby_json::read(node.items[1], out.opstamp);
  }
  auto r = marrowby_json::RecordReader(node, "struct DeleteMeta")
               .field("num_deleted_docs", out.num_deleted_docs)
               .field("opstamp", out.opstamp)
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

namespace {

Failure read_segment_id(const Node& node, SegmentId& out) {
  if (node.kind != Node::Kind::String) return marrowby_json::invalid_type(node, "a UUID string");
  auto id = SegmentId::from_uuid_string(node.string);
  if (!id) return marrowby_json::error_at(node, id.error());
  out = *id;
  return std::nullopt;
}

}  // namespace

Failure read(const Node& node, InnerSegmentMeta& out) {
  // Clears what an earlier use of the target may have left, since the deletes key can be missing.
  // The flag is not part of the JSON and gets a fresh object set to false, so list_files omits the
  // temporary store for a loaded segment.
  out.deletes.reset();
  out.include_temp_doc_store = std::make_shared<std::atomic<bool>>(false);
  if (node.kind == Node::Kind::Array) {
    // All three values are needed here, so the array form has to give a place to deletes even when
    // there are none.
    if (Failure f = detail::check_record_array(node, 3, 3, "InnerSegmentMeta")) return f;
    if (Failure f = read_segment_id(node.items[0], out.segment_id)) return f;
    if (Failure f = marrowby_json::read(node.items[1], out.max_doc)) return f;
    return marrowby_json::read(node.items[2], out.deletes);
  }
  auto r = marrowby_json::RecordReader(node, "struct InnerSegmentMeta")
               .custom("segment_id", true,
                       [&](const Node& n) { return read_segment_id(n, out.segment_id); })
               .field("max_doc", out.max_doc)
               .field("deletes", out.deletes)
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta meta) const {
  return SegmentMeta(inventory_.track(std::move(meta)), *this);
}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId id, uint32_t max_doc) const {
  // The flag starts as true, so list_files includes the temporary document store for a new segment
  // until the flag is cleared.
  return track(
      InnerSegmentMeta{id, max_doc, std::nullopt, std::make_shared<std::atomic<bool>>(true)});
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  for (TrackedObject<InnerSegmentMeta>& tracked : inventory_.list()) {
    out.push_back(SegmentMeta(std::move(tracked), *this));
  }
  return out;
}

std::filesystem::path SegmentMeta::relative_path(SegmentFileKind kind) const {
  // In the order of SegmentFileKind; Del carries the delete opstamp in its name.
  static constexpr const char* kExtensions[] = {".idx",  ".pos",   ".fast",      ".fieldnorm",
                                                ".term", ".store", ".store.temp"};
  // Handled ahead of the table, which has no entry for Del. Opstamp 42 gives the id followed by
  // ".42.del", and a segment without deletes gets 0 in that place.
  if (kind == SegmentFileKind::Del) {
    return fmt::format("{}.{}.del", id().uuid_string(), delete_opstamp().value_or(0));
  }
  // The kind's numeric value is the index into the seven extensions, so a kind added to the enum
  // needs an entry here or a branch of its own above.
  return id().uuid_string() + kExtensions[static_cast<size_t>(kind)];
}

// The names are worked out without looking at the directory, so a listed file need not exist.
std::set<std::filesystem::path> SegmentMeta::list_files() const {
  std::set<std::filesystem::path> files;
  const bool temp = include_temp_doc_store();
  for (SegmentFileKind kind : kAllSegmentFileKinds) {
    if (kind == SegmentFileKind::StoreTemp && !temp) continue;
    files.insert(relative_path(kind));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  // The count can be set only while it is still 0, as new_segment_meta leaves it for a new
  // segment, and before there are deletes, whose number is checked against it. The new record has
  // its own flag, so clearing the flag of one handle does not affect the other.
  KESTROW_ASSERT(inner().max_doc == 0, "assertion failed: self.tracked.max_doc == 0");
  KESTROW_ASSERT(!inner().deletes, "assertion failed: self.tracked.deletes.is_none()");
  return inventory_.track(
      InnerSegmentMeta{id(), max_doc, std::nullopt, std::make_shared<std::atomic<bool>>(true)});
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  // The number is the segment's total and not an addition, because the new DeleteMeta replaces the
  // former one. With max_doc 10, a count of 10 passes and 11 fails.
  KESTROW_ASSERT(num_deleted_docs <= max_doc(),
                 "There cannot be more deleted docs than there are docs.");
  return inventory_.track(InnerSegmentMeta{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp},
                                           std::make_shared<std::atomic<bool>>(true)});
}

}  // namespace kestrow::segment::index
