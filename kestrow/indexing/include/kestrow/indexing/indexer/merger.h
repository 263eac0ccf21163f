// IndexMerger: turns several segments of one index into one new segment. Deleted documents are
// left out; with an index sort field the new documents are ordered by its value (unless the
// segments' value ranges already follow one another), otherwise the segments' alive documents
// are laid one after the other. `write` goes through the phases field norms, postings, stored
// documents, fast fields and closes the new segment's serializer; the first error ends it and
// leaves a partly written segment that nobody registers. The old segments are only read.
//
// One merge per merger, on one thread; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fastfield/alive_bitset.h"
#include "kestrow/indexing/indexer/doc_id_mapping.h"
#include "kestrow/indexing/indexer/segment_serializer.h"
#include "kestrow/segment/index/index_settings.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_columnar/columnar/column_type.h"

namespace kestrow::indexing::indexer {

// The most documents one segment may hold: 2^31 - 1.
inline constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;

// InvalidArgument "The segment resulting from this merge would have N docs,which exceeds the
// limit 2147483648." when max_doc reaches 2^31.
Result<void> check_merged_max_doc(uint64_t max_doc);

// The columns every new fast-field file holds: each fast field but JSON fields, in field order.
std::vector<std::pair<std::string, kestrow_columnar::ColumnType>>
extract_fast_field_required_columns(const documents::schema::Schema& schema);

// Position lists as deltas, in one reused buffer.
class DeltaComputer {
 public:
  DeltaComputer() : buffer_(512, 0) {}
  // Slot i: positions[i] - positions[i - 1] (the first minus 0).
  std::span<const uint32_t> compute_delta(std::span<const uint32_t> positions);

 private:
  std::vector<uint32_t> buffer_;
};

class IndexMerger {
 public:
  // Opens a reader on every segment with an alive document, in the given order (reordered by the
  // sort field's least value when the index is sorted). Errors: the readers' opening errors,
  // FieldNotFound / SchemaError "Fast field not available: '..'" for a sort field the segments
  // lack, and the document limit.
  static Result<IndexMerger> open(documents::schema::Schema schema,
                                  segment::index::IndexSettings settings,
                                  std::span<const segment::index::Segment> segments);

  // Asked between the phases of `write` and now and then within them; once it answers true,
  // `write` stops with SystemError "The merge was cancelled." and leaves a partial segment.
  void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  // Writes the new segment through the serializer (opened for a merge) and closes it; the new
  // segment's document count.
  Result<uint32_t> write(SegmentSerializer serializer) &&;

  // Alive documents of the merged segments: the new segment's document count.
  uint32_t max_doc() const { return max_doc_; }
  const std::vector<segment::index::SegmentReader>& readers() const { return readers_; }

  // The order of the new documents (the first step of write).
  Result<SegmentDocIdMapping> get_doc_id_mapping() const;

 private:
  IndexMerger(documents::schema::Schema schema, segment::index::IndexSettings settings,
              std::vector<segment::index::SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)),
        index_settings_(std::move(settings)),
        readers_(std::move(readers)),
        max_doc_(max_doc) {}

  Result<void> write_fieldnorms(std::optional<fieldnorm::FieldNormsSerializer> serializer,
                                const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings(SegmentSerializer& serializer,
                              const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings_for_field(
      documents::schema::Field field,
      std::optional<formats::fieldnorm::FieldNormReader> fieldnorm_reader,
      const SegmentDocIdMapping& mapping, const std::vector<std::vector<uint32_t>>& old_to_new,
      formats::postings::InvertedIndexSerializer& serializer) const;
  Result<void> write_storable_fields(formats::store::StoreWriter& store_writer,
                                     const SegmentDocIdMapping& mapping) const;
  Result<void> write_fast_fields(kestrow_common::Write& out, SegmentDocIdMapping mapping) const;

  Result<void> check_cancelled() const;

  documents::schema::Schema schema_;
  segment::index::IndexSettings index_settings_;
  std::vector<segment::index::SegmentReader> readers_;
  uint32_t max_doc_;
  std::function<bool()> cancelled_;
};

}  // namespace kestrow::indexing::indexer
