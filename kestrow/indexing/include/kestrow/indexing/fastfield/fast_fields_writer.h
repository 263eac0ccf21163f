// FastFieldsWriter: feeds the values of a segment's fast fields, document by document, into the
// columnar writer that becomes the segment's ".fast" file.
//
// Every fast field of the schema but JSON fields has its column declared up front (text and facet
// fields Str, facets sorted within a document; u64, i64, f64, bool, date, bytes and IP fields their
// own type), so a column exists even without values. Dates are cut to the field's precision.
// JSON objects become one column per path ("field\x01key\x01..."), walked to a depth of 20 nested
// objects or arrays; deeper values are not recorded. Text goes through the field's fast-field
// tokenizer when it names one. Belongs to one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/error.h"
#include "kestrow_columnar/columnar/writer/columnar_writer.h"
#include "kestrow_common/datetime.h"
#include "kestrow_common/writer.h"

namespace kestrow::indexing::fastfield {

// The nesting a JSON value may be reached through and still be recorded.
inline constexpr uint32_t JSON_DEPTH_LIMIT = 20;

class FastFieldsWriter {
 public:
  // InvalidArgument "Tokenizer \"name\" not found" when a fast text or JSON field names a
  // tokenizer the manager does not have.
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const documents::schema::Schema& schema,
      const documents::tokenizer::TokenizerManager& tokenizers);

  // Records one value of a document's field (nothing for a field that is not fast).
  void add_doc_value(uint32_t doc, documents::schema::Field field,
                     const documents::schema::OwnedValue& value);
  // Records every value of the next document, in document order, and counts it.
  void add_document(const documents::schema::KestrowDocument& document);

  uint32_t num_docs() const { return num_docs_; }
  size_t mem_usage() const { return columnar_writer_.mem_usage(); }
  kestrow_columnar::ColumnarWriter& columnar_writer() { return columnar_writer_; }
  const kestrow_columnar::ColumnarWriter& columnar_writer() const { return columnar_writer_; }

  // Writes the ".fast" file of num_rows rows; with a mapping, recorded doc d becomes old_to_new[d].
  Result<void> serialize(uint32_t num_rows, std::optional<std::span<const uint32_t>> old_to_new,
                         kestrow_common::Write& out);

 private:
  struct FieldInfo {
    std::optional<std::string> column_name;  // fast fields only
    kestrow_common::DateTimePrecision date_precision = kestrow_common::DateTimePrecision::Seconds;
    bool expand_dots = false;
    std::optional<documents::tokenizer::TextAnalyzer> analyzer;
  };

  void record_text(uint32_t doc, const std::string& column, FieldInfo& info, std::string_view text);
  void record_json_obj_to_columnar_writer(uint32_t doc,
                                          const documents::schema::document::Object& object,
                                          uint32_t budget, FieldInfo& info);
  void record_json_value_to_columnar_writer(uint32_t doc,
                                            const documents::schema::OwnedValue& value,
                                            uint32_t budget, FieldInfo& info);

  kestrow_columnar::ColumnarWriter columnar_writer_;
  std::vector<FieldInfo> fields_;
  documents::schema::JsonPathWriter json_path_;
  uint32_t num_docs_ = 0;
};

}  // namespace kestrow::indexing::fastfield
