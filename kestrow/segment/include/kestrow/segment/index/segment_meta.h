// SegmentMeta: a shared handle on one segment's record (id, document count, deletes), tracked in
// the index's SegmentMetaInventory while any copy lives, so that the files of every segment still
// in use are spared by garbage collection.
//
// The record is immutable except its temporary-store flag, shared by every copy: a new segment
// counts its ".store.temp" file among its files until `untrack_temp_docstore`; a meta read from
// meta.json never does. Metas derived with `with_max_doc` / `with_delete_meta` are new records of
// the same inventory with a flag of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrow/files/inventory.h"
#include "kestrow/segment/index/segment_component.h"
#include "kestrow/segment/index/segment_id.h"
#include "marrowby_json/record.h"

namespace kestrow::segment::index {

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;  // names the ".del" file
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
  // DeleteMeta { num_deleted_docs: 1, opstamp: 42 }
  std::string debug_string() const;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  // Shared by every copy of one SegmentMeta; not stored in JSON.
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store;

  // InnerSegmentMeta { segment_id: Seg("..."), max_doc: 3, deletes: None, include_temp_doc_store:
  // false }
  std::string debug_string() const;
};

// {"segment_id": hyphenated id, "max_doc": n, "deletes": null or {"num_deleted_docs", "opstamp"}}
nlohmann::ordered_json to_json(const InnerSegmentMeta& meta);
// Reads a segment object (or its 3-value array form); the record comes with the flag false.
marrowby_json::Failure read(const marrowby_json::Node& node, InnerSegmentMeta& out);
marrowby_json::Failure read(const marrowby_json::Node& node, DeleteMeta& out);

class SegmentMeta;

class SegmentMetaInventory {
 public:
  // Registers a record; the returned meta keeps it listed.
  SegmentMeta track(InnerSegmentMeta meta) const;
  // A brand-new segment: this id, `max_doc` 0, no deletes, its temporary store counted.
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc) const;
  // Every record still held somewhere, in the inventory's list order.
  std::vector<SegmentMeta> all() const;

 private:
  Inventory<InnerSegmentMeta> inventory_;
};

class SegmentMeta {
 public:
  const SegmentId& id() const { return inner().segment_id; }
  uint32_t max_doc() const { return inner().max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return inner().deletes; }
  uint32_t num_deleted_docs() const { return deletes() ? deletes()->num_deleted_docs : 0; }
  // Live documents: max doc minus the deleted ones.
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<uint64_t> delete_opstamp() const {
    return deletes() ? std::optional<uint64_t>(deletes()->opstamp) : std::nullopt;
  }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  bool include_temp_doc_store() const {
    return inner().include_temp_doc_store->load(std::memory_order_relaxed);
  }

  // The file name of one component.
  std::filesystem::path relative_path(SegmentFileKind kind) const;
  // Every component's file name; ".store.temp" only while the temporary store is counted.
  std::set<std::filesystem::path> list_files() const;

  // The finished segment with this many documents. Only for a meta with max doc 0 and no deletes.
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // The same segment with these deletes. More deleted documents than max doc is a broken invariant.
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;
  // Stops counting the temporary store file; every copy of this meta sees it.
  void untrack_temp_docstore() const {
    inner().include_temp_doc_store->store(false, std::memory_order_relaxed);
  }

  const InnerSegmentMeta& inner() const { return tracked_.value(); }
  std::string debug_string() const { return inner().debug_string(); }
  // Number of handles sharing this record.
  long use_count() const { return tracked_.use_count(); }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(TrackedObject<InnerSegmentMeta> tracked, SegmentMetaInventory inventory)
      : tracked_(std::move(tracked)), inventory_(std::move(inventory)) {}
  TrackedObject<InnerSegmentMeta> tracked_;
  SegmentMetaInventory inventory_;
};

}  // namespace kestrow::segment::index
