/*
 * Keeps one byte per document for each indexed field that has fieldnorms, then writes those byte
 * runs out field by field. Buffers are indexed by field id and then by doc id, so a byte's
 * position is its only link to its document. Documents are recorded in increasing doc order, gaps
 * being filled with 0, and padding at the end brings the buffers to a common length. Serialization
 * copies each buffer as it stands or reorders it through a doc id mapping, then closes the output.
 */
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"

#include "kestrow/formats/fieldnorm/fieldnorm_code.h"
#include "kestrow_common/assert.h"

namespace kestrow::indexing::fieldnorm {

using formats::fieldnorm::length_to_fieldnorm_id;

kestrow_common::IoResult<void> FieldNormsSerializer::serialize_field(
    documents::schema::Field field, std::span<const uint8_t> bytes) {
  auto& section = composite_.for_field(field.field_id());
  if (auto r = section.write_all(bytes); !r) return r;
  return section.flush();
}

kestrow_common::IoResult<void> FieldNormsSerializer::close() && {
  return std::move(composite_).close();
}

std::vector<documents::schema::Field> FieldNormsWriter::fields_with_fieldnorm(
    const documents::schema::Schema& schema) {
  std::vector<documents::schema::Field> fields;
  for (const auto& [field, entry] : schema.fields()) {
    if (entry->is_indexed() && entry->has_fieldnorms()) fields.push_back(field);
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const documents::schema::Schema& schema) {
  FieldNormsWriter writer;
  // Slots exist for all fields, so a field id is a direct index; a field without fieldnorms keeps
  // an empty optional, which the other methods skip.
  writer.buffers_.resize(schema.num_fields());
  for (documents::schema::Field field : fields_with_fieldnorm(schema)) {
    auto& buffer = writer.buffers_[field.field_id()].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

// Documents skipped since the last call get 0: with 3 bytes stored, recording doc 5 fills
// positions 3 and 4 and appends at 5. Fields without a buffer are ignored.
void FieldNormsWriter::record(uint32_t doc, documents::schema::Field field, uint32_t length) {
  if (field.field_id() >= buffers_.size()) return;
  auto& buffer = buffers_[field.field_id()];
  if (!buffer) return;
  // Also guarantees that the resize below can only grow the buffer, never cut off recorded bytes.
  KESTROW_ASSERT(buffer->size() <= doc, "Cannot register a given fieldnorm twice");
  buffer->resize(doc, 0);
  buffer->push_back(length_to_fieldnorm_id(length));
}

// Needed before serializing without a mapping, because trailing documents that recorded nothing
// would otherwise have no byte. A max_doc below the current size would truncate.
void FieldNormsWriter::pad_to_max_doc(uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    if (buffer) buffer->resize(max_doc, 0);
  }
}

std::optional<std::span<const uint8_t>> FieldNormsWriter::get_field(
    documents::schema::Field field) const {
  if (field.field_id() >= buffers_.size() || !buffers_[field.field_id()]) return std::nullopt;
  // The view points into the buffer, so a later record or padding can invalidate it.
  return std::span<const uint8_t>(*buffers_[field.field_id()]);
}

// Counts capacity rather than size, so the reserved space is included before anything is recorded.
size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buffer : buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

kestrow_common::IoResult<void> FieldNormsWriter::serialize(
    FieldNormsSerializer serializer, const indexer::DocIdMapping* mapping) const {
  std::vector<uint8_t> remapped;
  for (size_t field_id = 0; field_id < buffers_.size(); ++field_id) {
    const auto& buffer = buffers_[field_id];
    if (!buffer) continue;
    std::span<const uint8_t> bytes = *buffer;
    if (mapping != nullptr) {
      remapped.clear();
      for (uint32_t old_doc : mapping->new_to_old()) {
        // Old docs past the end of the buffer count as 0: with two bytes a, b and new_to_old {2,
        // 0, 1}, the output is 0, a, b.
        remapped.push_back(old_doc < buffer->size() ? (*buffer)[old_doc] : 0);
      }
      bytes = remapped;
    }
    if (auto r = serializer.serialize_field(
            documents::schema::Field(static_cast<uint32_t>(field_id)), bytes);
        !r)
      return r;
  }
  return std::move(serializer).close();
}

}  // namespace kestrow::indexing::fieldnorm
