// FieldNormReader: the fieldnorm id of each document of one field of one segment, and
// FieldNormReaders, the sections of a segment's ".fieldnorm" file.
//
// A reader is either the bytes of one section (id of doc d = byte d; number of docs = byte count)
// or a constant (a number of docs, all with one id). Copies share the bytes. A document at or past
// the end of a section reads id 0, so ids taken from damaged postings never read outside the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fieldnorm/fieldnorm_code.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::fieldnorm {

class FieldNormReader {
 public:
  // Reads the section's bytes; a read failure is the engine's I/O error.
  static Result<FieldNormReader> open(const kestrow_common::FileSlice& section);
  // Every document below num_docs has the id.
  static FieldNormReader constant(uint32_t num_docs, uint8_t fieldnorm_id);
  // A reader over the ids of these lengths (for tests and tools).
  static FieldNormReader for_test(const std::vector<uint32_t>& lengths);

  uint32_t num_docs() const { return num_docs_; }
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (is_constant_) return constant_id_;
    return doc < num_docs_ ? data_[doc] : 0;
  }
  uint32_t fieldnorm(uint32_t doc) const { return fieldnorm_id_to_length(fieldnorm_id(doc)); }
  static uint32_t id_to_fieldnorm(uint8_t id) { return fieldnorm_id_to_length(id); }
  static uint8_t fieldnorm_to_id(uint32_t length) { return length_to_fieldnorm_id(length); }

 private:
  FieldNormReader() = default;

  kestrow_common::OwnedBytes bytes_;
  const uint8_t* data_ = nullptr;
  uint32_t num_docs_ = 0;
  bool is_constant_ = false;
  uint8_t constant_id_ = 0;
};

class FieldNormReaders {
 public:
  FieldNormReaders() = default;
  // Parses the composite file; a damaged table is the engine's I/O error.
  static Result<FieldNormReaders> open(const kestrow_common::FileSlice& file);

  // The field's reader, nothing when the file has no section for it, or the read error.
  Result<std::optional<FieldNormReader>> get_field(documents::schema::Field field) const;
  // The field's section, or nothing.
  std::optional<kestrow_common::FileSlice> get_inner_file(documents::schema::Field field) const {
    return composite_.open_read(field.field_id());
  }

 private:
  explicit FieldNormReaders(files::directory::CompositeFile composite)
      : composite_(std::move(composite)) {}
  files::directory::CompositeFile composite_;
};

}  // namespace kestrow::formats::fieldnorm
