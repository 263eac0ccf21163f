/*
 * Gives documents their one-byte fieldnorm ids, from a section with one byte per document or from
 * a single constant id. FieldNormReaders opens the composite file once; get_field then looks up a
 * field's section there and passes it to FieldNormReader::open.
 */
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"

#include <algorithm>

namespace kestrow::formats::fieldnorm {

Result<FieldNormReader> FieldNormReader::open(const kestrow_common::FileSlice& section) {
  auto bytes = section.read_bytes();
  if (!bytes) return std::unexpected(KestrowError(std::move(bytes.error())));
  FieldNormReader reader;
  reader.bytes_ = std::move(*bytes);
  // Taken after the move into bytes_, so that the pointer refers to the bytes the reader itself
  // holds.
  reader.data_ = reader.bytes_.data();
  // A segment never holds 2^32 documents; a longer section only has ids nobody asks for.
  reader.num_docs_ = static_cast<uint32_t>(std::min<uint64_t>(reader.bytes_.len(), UINT32_MAX));
  return reader;
}

// Attaches no bytes; is_constant_ tells this reader from one backed by a section.
FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint8_t fieldnorm_id) {
  FieldNormReader reader;
  reader.num_docs_ = num_docs;
  reader.is_constant_ = true;
  reader.constant_id_ = fieldnorm_id;
  return reader;
}

FieldNormReader FieldNormReader::for_test(const std::vector<uint32_t>& lengths) {
  std::vector<uint8_t> ids;
  ids.reserve(lengths.size());
  // 32-bit lengths map to 8-bit ids, so different lengths can share an id.
  for (uint32_t length : lengths) ids.push_back(length_to_fieldnorm_id(length));
  FieldNormReader reader;
  reader.bytes_ = kestrow_common::OwnedBytes::from_vector(std::move(ids));
  reader.data_ = reader.bytes_.data();
  reader.num_docs_ = static_cast<uint32_t>(reader.bytes_.len());
  return reader;
}

Result<FieldNormReaders> FieldNormReaders::open(const kestrow_common::FileSlice& file) {
  auto composite = files::directory::CompositeFile::open(file);
  if (!composite) return std::unexpected(KestrowError(std::move(composite.error())));
  return FieldNormReaders(std::move(*composite));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(
    documents::schema::Field field) const {
  auto section = get_inner_file(field);
  // A field without a section gives an empty optional, not an error; errors are left for sections
  // that cannot be read.
  if (!section) return std::optional<FieldNormReader>();
  auto reader = FieldNormReader::open(*section);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::optional<FieldNormReader>(std::move(*reader));
}

}  // namespace kestrow::formats::fieldnorm
