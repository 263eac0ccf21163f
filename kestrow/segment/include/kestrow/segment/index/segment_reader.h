// SegmentReader: the read view of one segment. Opening opens the segment's component files once
// (term dictionaries, postings, positions, fast fields, field norms, document store, deletes) and
// keeps them as shared slices, reading no posting, position or stored-document bytes; afterwards
// it answers the per-field inverted index (built once per field and cached), the field norms, the
// store reader, the alive documents and the document counts without opening files again.
//
// A handle: copies share one reader, which never changes after opening except for its per-field
// cache (read-locked lookups; a miss builds the field's reader without a lock and inserts it under
// the write lock). Any number of threads may use one reader at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fastfield/alive_bitset.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/segment/fastfield/fast_field_readers.h"
#include "kestrow/segment/index/inverted_index_reader.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow/segment/index/segment_id.h"
#include "kestrow_common/file_slice.h"

namespace kestrow::segment::index {

// The record option a reader gives a field: its text indexing settings' for text and JSON fields
// (none without settings), basic for facets, basic for the other types when indexed (else none).
std::optional<documents::schema::IndexRecordOption> reader_record_option(
    const documents::schema::FieldEntry& entry);

// Both present: their intersection (their maximum values must be equal: assertion failure
// otherwise); one present: that one; none: none.
std::optional<formats::fastfield::AliveBitSet> intersect_alive_bitset(
    std::optional<formats::fastfield::AliveBitSet> left,
    std::optional<formats::fastfield::AliveBitSet> right);

class SegmentReader {
 public:
  // Errors: the OpenReadError of a missing or unreadable ".term", ".store", ".idx", ".fast" or
  // ".fieldnorm" file (and ".del" when the meta records deletes); IoError for a composite file or
  // field-norm file that does not parse or a delete file that cannot be read; DataCorruption of the
  // delete file when it is not a bit set over exactly max doc documents. A missing ".pos" file is
  // no error (its fields' inverted indexes then report the missing positions).
  static Result<SegmentReader> open(const Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
  }
  // `custom_alive` removes documents in addition to the segment's deletes; it must cover exactly
  // max doc documents.
  static Result<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<formats::fastfield::AliveBitSet> custom_alive);
  // The same segment with the documents outside `also_alive` deleted as well: the files and the
  // field readers it keeps are shared; only the alive documents differ. `also_alive` must cover
  // exactly max doc documents (assertion failure otherwise).
  SegmentReader with_more_deleted(const formats::fastfield::AliveBitSet& also_alive) const;

  // The field's reader. A field the schema does not index gives an empty reader (record option
  // basic) and the warning "Field "<name>" does not seem indexed."; an indexed field without
  // postings in this segment an empty reader of its record option. Empty readers are not cached.
  // DataCorruption when the field has postings but no term dictionary or positions section.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(
      documents::schema::Field field) const;
  // SchemaError "Field norm not found for field "<name>". Was the field set to record norm during
  // indexing?" when the field-norm file has no section for the field.
  Result<formats::fieldnorm::FieldNormReader> get_fieldnorms_reader(
      documents::schema::Field field) const;
  // A store reader on the store file with this many cached blocks.
  Result<formats::store::StoreReader> get_store_reader(size_t cache_num_blocks) const;

  // The alive document numbers in increasing order.
  class AliveDocIds;
  AliveDocIds doc_ids_alive() const;

  uint32_t max_doc() const { return inner_->max_doc; }
  uint32_t num_docs() const { return inner_->num_docs; }
  uint32_t num_deleted_docs() const { return max_doc() - num_docs(); }
  bool has_deletes() const { return num_docs() != max_doc(); }
  const SegmentId& segment_id() const { return inner_->segment_id; }
  std::optional<uint64_t> delete_opstamp() const { return inner_->delete_opstamp; }
  const documents::schema::Schema& schema() const { return inner_->schema; }
  const formats::fieldnorm::FieldNormReaders& fieldnorms_readers() const {
    return inner_->fieldnorm_readers;
  }
  // Absent when every document below max doc is alive.
  const formats::fastfield::AliveBitSet* alive_bitset() const {
    return inner_->alive_bitset ? &*inner_->alive_bitset : nullptr;
  }
  bool is_deleted(uint32_t doc) const {
    return inner_->alive_bitset && inner_->alive_bitset->is_deleted(doc);
  }

  // The fast-field columns of the segment, from its ".fast" file.
  const fastfield::FastFieldReaders& fast_fields() const { return *inner_->fast_fields; }

 private:
  struct Inner;
  explicit SegmentReader(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;

  struct Inner {
    explicit Inner(documents::schema::Schema schema_in) : schema(std::move(schema_in)) {}
    std::optional<uint64_t> delete_opstamp;
    files::directory::CompositeFile termdict_composite;
    files::directory::CompositeFile postings_composite;
    files::directory::CompositeFile positions_composite;
    std::optional<fastfield::FastFieldReaders> fast_fields;
    formats::fieldnorm::FieldNormReaders fieldnorm_readers;
    kestrow_common::FileSlice store_file;
    documents::schema::Schema schema;
    SegmentId segment_id;
    std::optional<formats::fastfield::AliveBitSet> alive_bitset;
    uint32_t max_doc = 0;
    uint32_t num_docs = 0;
    std::filesystem::path postings_path;
    struct Cache;
    std::shared_ptr<Cache> field_reader_cache;
  };
};

class SegmentReader::AliveDocIds {
 public:
  class Iterator {
   public:
    uint32_t operator*() const { return bits_ ? **bits_ : doc_; }
    Iterator& operator++() {
      if (bits_) {
        ++*bits_;
      } else {
        ++doc_;
      }
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return bits_ ? *bits_ == *other.bits_ : doc_ == other.doc_;
    }

   private:
    friend class AliveDocIds;
    explicit Iterator(kestrow_common::ReadOnlyBitSet::Iterator bits) : bits_(bits) {}
    explicit Iterator(uint32_t doc) : doc_(doc) {}
    std::optional<kestrow_common::ReadOnlyBitSet::Iterator> bits_;
    uint32_t doc_ = 0;
  };

  Iterator begin() const {
    return reader_.alive_bitset() ? Iterator(reader_.alive_bitset()->begin()) : Iterator(0u);
  }
  Iterator end() const {
    return reader_.alive_bitset() ? Iterator(reader_.alive_bitset()->end())
                                  : Iterator(reader_.max_doc());
  }

 private:
  friend class SegmentReader;
  explicit AliveDocIds(SegmentReader reader) : reader_(std::move(reader)) {}
  SegmentReader reader_;
};

inline SegmentReader::AliveDocIds SegmentReader::doc_ids_alive() const {
  return AliveDocIds(*this);
}

}  // namespace kestrow::segment::index
