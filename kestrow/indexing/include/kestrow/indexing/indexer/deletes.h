// The delete steps: how queued deletes reach a segment.
//
// `apply_deletes` runs when an indexing worker hands a new segment in: deletes stamped after a
// document hit it, older ones do not. `advance_deletes` runs at commit and at the end of a merge on
// registered segments, whose documents all predate the deletes still pending for them; it writes a
// new ".del" file when documents were deleted.
#pragma once

#include <optional>
#include <span>

#include "kestrow/files/error.h"
#include "kestrow/indexing/indexer/delete_queue.h"
#include "kestrow/indexing/indexer/segment_entry.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_common/bitset.h"

namespace kestrow::indexing::indexer {

// The stamp of each document of a segment, or none: every document is older than every delete.
using DocToOpstamp = std::optional<std::span<const Opstamp>>;

// Runs every delete of the cursor stamped at most `target` over the segment, clearing the bits of
// the documents it applies to, and moves the cursor past it. True when a delete applied to any
// document. The first error of a delete's query is returned.
Result<bool> compute_deleted_bitset(kestrow_common::BitSet& alive,
                                    const segment::index::SegmentReader& reader,
                                    DeleteCursor& cursor, DocToOpstamp doc_opstamps,
                                    Opstamp target);

// The alive set of a new segment after the pending deletes, or none when no delete applied.
// `doc_opstamps` is never empty.
Result<std::optional<kestrow_common::BitSet>> apply_deletes(const segment::index::Segment& segment,
                                                            DeleteCursor& cursor,
                                                            std::span<const Opstamp> doc_opstamps);

// Brings the entry's deletes up to `target`; the entry's meta becomes the segment's meta.
Result<void> advance_deletes(segment::index::Segment segment, SegmentEntry& entry, Opstamp target);

}  // namespace kestrow::indexing::indexer
