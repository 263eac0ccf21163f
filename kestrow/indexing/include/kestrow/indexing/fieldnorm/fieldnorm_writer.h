// FieldNormsWriter: the field norms of a segment under construction, and FieldNormsSerializer,
// which writes them into the segment's ".fieldnorm" composite file.
//
// One byte list per field that records field norms (text fields with norms in their indexing
// options; indexed u64, i64, f64, bool, date, bytes and IP fields with norms; never facet or JSON
// fields). Byte d of a list is the fieldnorm id of document d; documents without the field keep 0.
// The file holds one section (field, 0) per such field, exactly one byte per document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/indexing/indexer/doc_id_mapping.h"
#include "kestrow_common/io_error.h"

namespace kestrow::indexing::fieldnorm {

class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(files::directory::WritePtr write)
      : composite_(files::directory::CompositeWrite<>::wrap(std::move(write))) {}

  // Writes the bytes as section (field, 0) and flushes. A second section for one field is an
  // assertion failure.
  kestrow_common::IoResult<void> serialize_field(documents::schema::Field field,
                                                 std::span<const uint8_t> bytes);
  // Writes the section table and terminates the file.
  kestrow_common::IoResult<void> close() &&;

 private:
  files::directory::CompositeWrite<> composite_;
};

class FieldNormsWriter {
 public:
  // The fields that record field norms, in field order.
  static std::vector<documents::schema::Field> fields_with_fieldnorm(
      const documents::schema::Schema& schema);
  static FieldNormsWriter for_schema(const documents::schema::Schema& schema);

  // Stores the id of `length` as document `doc`'s norm for the field; the documents skipped since
  // the last one recorded get 0. Ignored for a field beyond the schema or without norms. A document
  // recorded twice, or an earlier one, is the assertion "Cannot register a given fieldnorm twice".
  void record(uint32_t doc, documents::schema::Field field, uint32_t length);
  // Every list becomes exactly max_doc bytes long (new bytes 0).
  void pad_to_max_doc(uint32_t max_doc);
  // The bytes held for the field, or nothing for a field without norms.
  std::optional<std::span<const uint8_t>> get_field(documents::schema::Field field) const;
  // The capacities of the byte lists.
  size_t mem_usage() const;

  // Writes every field that records norms in field order, then closes the file. With a mapping,
  // new document i takes the byte of old document new_to_old[i].
  kestrow_common::IoResult<void> serialize(FieldNormsSerializer serializer,
                                           const indexer::DocIdMapping* mapping) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

}  // namespace kestrow::indexing::fieldnorm
