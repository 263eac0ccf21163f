/*
 * Turns queued delete operations into bitsets of the documents still alive in a segment. A shared
 * loop reads operations from a cursor up to a target opstamp and clears the bits of matching
 * documents. One caller handles a newly written segment, where each document's own opstamp decides
 * whether a delete reaches it; the other brings an existing segment entry forward and writes a new
 * delete file when more documents have died. The cursor's position persists between calls, so
 * operations already applied are not run again.
 */
#include "kestrow/indexing/indexer/deletes.h"

#include <algorithm>

#include "kestrow_common/assert.h"

namespace kestrow::indexing::indexer {

using kestrow_common::BitSet;

Result<bool> compute_deleted_bitset(BitSet& alive, const segment::index::SegmentReader& reader,
                                    DeleteCursor& cursor, DocToOpstamp doc_opstamps,
                                    Opstamp target) {
  bool might_have_changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    // The operation beyond the target stays under the cursor for a later call.
    if (op->opstamp > target) break;
    const Opstamp delete_stamp = op->opstamp;
    auto r =
        op->target->for_each_no_score(reader, [&](std::span<const formats::query::DocId> docs) {
          for (const formats::query::DocId doc : docs) {
            // A delete only reaches documents added before it: a delete stamped 8 removes a
            // document stamped 7 but spares one stamped 8 or 9. Without opstamps, every match is
            // removed.
            if (doc_opstamps && !((*doc_opstamps)[doc] < delete_stamp)) continue;
            alive.remove(doc);
            might_have_changed = true;
          }
        });
    if (!r) return std::unexpected(std::move(r.error()));
    cursor.advance();
  }
  return might_have_changed;
}

// An empty optional means that no document was removed.
Result<std::optional<BitSet>> apply_deletes(const segment::index::Segment& segment,
                                            DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::optional<BitSet>();
  KESTROW_ASSERT(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  // Deletes stamped after the newest document cannot match by the opstamp rule, so they are left
  // in the cursor.
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  auto reader = segment::index::SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  auto changed = compute_deleted_bitset(alive, *reader, cursor, doc_opstamps, target);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

Result<void> advance_deletes(segment::index::Segment segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (!entry.alive_bitset() && entry.delete_cursor().get() == nullptr) return {};
  auto reader = segment::index::SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  const uint32_t max_doc = segment.meta().max_doc();
  BitSet alive =
      entry.alive_bitset() ? *entry.alive_bitset() : BitSet::with_max_value_and_full(max_doc);
  const uint32_t deleted_before = segment.meta().num_deleted_docs();
  auto changed =
      compute_deleted_bitset(alive, *reader, entry.delete_cursor(), std::nullopt, target);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Documents already deleted on disk must stay deleted even if the entry's bitset still has them
  // alive.
  if (const auto* on_disk = reader->alive_bitset()) alive.intersect_update(on_disk->bitset());
  segment::index::SegmentMeta meta = segment.meta();
  const uint32_t deleted_now = max_doc - static_cast<uint32_t>(alive.len());
  // With max_doc 100 and 93 alive, 7 are deleted: a file is written if the metadata said 5, while
  // at 7 the old metadata is kept.
  if (deleted_now > deleted_before) {
    meta = meta.with_delete_meta(deleted_now, target);
    segment::index::Segment with_deletes = segment.index().segment(meta);
    auto out = with_deletes.open_write(segment::index::SegmentFileKind::Del);
    if (!out) return std::unexpected(KestrowError(std::move(out.error())));
    if (auto r = alive.serialize(*out); !r) return std::unexpected(KestrowError(r.error()));
    if (auto r = out->terminate_ref(); !r) return std::unexpected(KestrowError(r.error()));
  }
  // Reached only once any delete file is fully written, so a failure leaves the entry's metadata
  // unchanged.
  entry.set_meta(std::move(meta));
  return {};
}

}  // namespace kestrow::indexing::indexer
