// SegmentEntry: one segment as the indexing side tracks it: its meta, the alive bit set of a
// segment that got deletes at hand-off (absent otherwise) and the cursor that marks how far the
// delete queue has been applied to it. Copies share the meta and the queue; the bit set is copied.
#pragma once

#include <optional>
#include <utility>

#include "kestrow/indexing/indexer/delete_queue.h"
#include "kestrow/segment/index/segment_meta.h"
#include "kestrow_common/bitset.h"

namespace kestrow::indexing::indexer {

class SegmentEntry {
 public:
  SegmentEntry(segment::index::SegmentMeta meta, DeleteCursor cursor,
               std::optional<kestrow_common::BitSet> alive_bitset)
      : meta_(std::move(meta)),
        alive_bitset_(std::move(alive_bitset)),
        cursor_(std::move(cursor)) {}

  const segment::index::SegmentMeta& meta() const { return meta_; }
  void set_meta(segment::index::SegmentMeta meta) { meta_ = std::move(meta); }
  const segment::index::SegmentId& segment_id() const { return meta_.id(); }
  const std::optional<kestrow_common::BitSet>& alive_bitset() const { return alive_bitset_; }
  DeleteCursor& delete_cursor() { return cursor_; }

 private:
  segment::index::SegmentMeta meta_;
  std::optional<kestrow_common::BitSet> alive_bitset_;
  DeleteCursor cursor_;
};

}  // namespace kestrow::indexing::indexer
