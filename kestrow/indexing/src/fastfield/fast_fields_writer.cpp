/*
 * Records the fast field values of documents into a columnar writer, which is serialized at the
 * end. The schema is first turned into one FieldInfo per field, holding the column name, analyzer,
 * date precision and dot setting. add_document then sends each value through add_doc_value, which
 * writes plain values to the field's own column and hands objects to a recursive pair of methods
 * that derive a column name from the JSON path. That path is a shared member, pushed and popped
 * around each key. Documents are numbered in the order they are added, so the rows depend on the
 * call order.
 */
#include "kestrow/indexing/fastfield/fast_fields_writer.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow::indexing::fastfield {

using documents::schema::FieldType;
using documents::schema::OwnedValue;
using kestrow_columnar::ColumnType;
using kestrow_columnar::NumericalValue;

namespace {

// The column declared for a fast field that is not a JSON field, and whether values are sorted
// within a document.
std::optional<std::pair<ColumnType, bool>> declared_column(FieldType::Tag tag) {
  switch (tag) {
    case FieldType::Tag::Str:
      return std::pair{ColumnType::Str, false};
    case FieldType::Tag::Facet:
      return std::pair{ColumnType::Str, true};
    case FieldType::Tag::U64:
      return std::pair{ColumnType::U64, false};
    case FieldType::Tag::I64:
      return std::pair{ColumnType::I64, false};
    case FieldType::Tag::F64:
      return std::pair{ColumnType::F64, false};
    case FieldType::Tag::Bool:
      return std::pair{ColumnType::Bool, false};
    case FieldType::Tag::Date:
      return std::pair{ColumnType::DateTime, false};
    case FieldType::Tag::Bytes:
      return std::pair{ColumnType::Bytes, false};
    case FieldType::Tag::IpAddr:
      return std::pair{ColumnType::IpAddr, false};
    // No single type can be declared here: a JSON field's columns are named by path and recorded
    // as its values arrive.
    case FieldType::Tag::JsonObject:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Builds the table that add_doc_value indexes by field id, so it has a slot for each schema field,
// fast or not. A slot without a column name marks a field whose values are skipped. A tokenizer
// name that the manager does not know fails the whole construction.
Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const documents::schema::Schema& schema,
    const documents::tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter writer;
  writer.fields_.resize(schema.num_fields());
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_fast()) continue;
    FieldInfo& info = writer.fields_[field.field_id()];
    info.column_name = entry->name();
    const FieldType& type = entry->field_type();
    const documents::schema::FastFieldTextOptions* fast = nullptr;
    if (const auto* text = type.text_options()) fast = &text->fast;
    if (const auto* json = type.json_object_options()) {
      fast = &json->fast;
      info.expand_dots = json->expand_dots_enabled;
    }
    // Without a tokenizer name the analyzer stays empty, and record_text then stores the text
    // whole.
    if (fast != nullptr && fast->tokenizer()) {
      info.analyzer = tokenizers.get(*fast->tokenizer());
      if (!info.analyzer) {
        return std::unexpected(KestrowError::invalid_argument(
            "Tokenizer " + kestrow_common::debug_quote(*fast->tokenizer()) + " not found"));
      }
    }
    if (const auto* date = type.date_options()) info.date_precision = date->precision;
    // Declares the column before any document is added, so its type comes from the schema rather
    // than from the first value.
    if (const auto declared = declared_column(type.tag())) {
      writer.columnar_writer_.record_column_type(entry->name(), declared->first, declared->second);
    }
  }
  return writer;
}

// Without an analyzer the text is one value; with one, each token is a value of its own in the
// same document. A tokenizer that splits on spaces makes two values of "red car", and text that
// yields no tokens records nothing.
void FastFieldsWriter::record_text(uint32_t doc, const std::string& column, FieldInfo& info,
                                   std::string_view text) {
  if (!info.analyzer) {
    columnar_writer_.record_str(doc, column, text);
    return;
  }
  documents::tokenizer::BoxTokenStream tokens = info.analyzer->token_stream(text);
  tokens.process([&](const documents::tokenizer::Token& token) {
    columnar_writer_.record_str(doc, column, token.text);
  });
}

// Values of fields outside the table or not fast are ignored without an error, so callers can pass
// whole documents.
void FastFieldsWriter::add_doc_value(uint32_t doc, documents::schema::Field field,
                                     const OwnedValue& value) {
  if (field.field_id() >= fields_.size()) return;
  FieldInfo& info = fields_[field.field_id()];
  if (!info.column_name) return;
  const std::string& name = *info.column_name;
  switch (value.kind()) {
    case OwnedValue::Kind::Null:
      return;
    case OwnedValue::Kind::U64:
      columnar_writer_.record_numerical(doc, name, NumericalValue::u64(*value.as_u64()));
      return;
    case OwnedValue::Kind::I64:
      columnar_writer_.record_numerical(doc, name, NumericalValue::i64(*value.as_i64()));
      return;
    case OwnedValue::Kind::F64:
      columnar_writer_.record_numerical(doc, name, NumericalValue::f64(*value.as_f64()));
      return;
    case OwnedValue::Kind::Date:
      columnar_writer_.record_datetime(doc, name, value.as_date()->truncate(info.date_precision));
      return;
    case OwnedValue::Kind::Str:
      record_text(doc, name, info, *value.as_str());
      return;
    case OwnedValue::Kind::PreTokStr:
      // The tokens were made beforehand, so the field's analyzer is not applied to them.
      for (const documents::tokenizer::Token& token : value.as_pre_tokenized()->tokens) {
        columnar_writer_.record_str(doc, name, token.text);
      }
      return;
    case OwnedValue::Kind::Facet:
      columnar_writer_.record_str(doc, name, value.as_facet()->encoded_str());
      return;
    case OwnedValue::Kind::Bytes:
      columnar_writer_.record_bytes(doc, name, *value.as_bytes());
      return;
    case OwnedValue::Kind::IpAddr:
      columnar_writer_.record_ip_addr(doc, name, *value.as_ip_addr());
      return;
    case OwnedValue::Kind::Bool:
      columnar_writer_.record_bool(doc, name, *value.as_bool());
      return;
    case OwnedValue::Kind::Array:
      // Each element is recorded as a further value of the same document and field. An element
      // that is an object starts a fresh path below.
      for (const OwnedValue& element : *value.as_array()) add_doc_value(doc, field, element);
      return;
    case OwnedValue::Kind::Object:
      break;
  }
  // The field's name is the first segment and its dots are never expanded.
  json_path_.clear();
  json_path_.push(name);
  json_path_.set_expand_dots(info.expand_dots);
  // The path now holds just the field name; the depth budget starts anew for each object passed
  // in.
  record_json_obj_to_columnar_writer(doc, *value.as_object(), JSON_DEPTH_LIMIT, info);
}

void FastFieldsWriter::record_json_obj_to_columnar_writer(
    uint32_t doc, const documents::schema::document::Object& object, uint32_t budget,
    FieldInfo& info) {
  // The budget is handed on unchanged, because the step into this object was already charged by
  // the caller. Each push is matched by a pop, so sibling keys start from the same parent path.
  for (const auto& [key, value] : object) {
    json_path_.push(key);
    record_json_value_to_columnar_writer(doc, value, budget, info);
    json_path_.pop();
  }
}

// Each nested object or array costs one unit of budget, and a value met at 0 is dropped silently.
// For {"a": {"b": 1}} with budget 2, the value of a is seen with 2 and that of b with 1, so 1 is
// recorded; with budget 1, b is reached at 0 and left out.
void FastFieldsWriter::record_json_value_to_columnar_writer(uint32_t doc, const OwnedValue& value,
                                                            uint32_t budget, FieldInfo& info) {
  if (budget == 0) return;
  const std::string& path = json_path_.as_str();
  switch (value.kind()) {
    case OwnedValue::Kind::U64:
      columnar_writer_.record_numerical(doc, path, NumericalValue::u64(*value.as_u64()));
      return;
    case OwnedValue::Kind::I64:
      columnar_writer_.record_numerical(doc, path, NumericalValue::i64(*value.as_i64()));
      return;
    case OwnedValue::Kind::F64:
      columnar_writer_.record_numerical(doc, path, NumericalValue::f64(*value.as_f64()));
      return;
    case OwnedValue::Kind::Date:
      // Kept at full precision: the truncation to the field's date precision in add_doc_value
      // applies to dates outside objects.
      columnar_writer_.record_datetime(doc, path, *value.as_date());
      return;
    case OwnedValue::Kind::Bool:
      columnar_writer_.record_bool(doc, path, *value.as_bool());
      return;
    case OwnedValue::Kind::Str:
      record_text(doc, path, info, *value.as_str());
      return;
    case OwnedValue::Kind::Array:
      for (const OwnedValue& element : *value.as_array()) {
        // Elements share the array's path, so [{"b": 1}, {"b": 2}] puts both numbers in the same
        // column.
        record_json_value_to_columnar_writer(doc, element, budget - 1, info);
      }
      return;
    case OwnedValue::Kind::Object:
      record_json_obj_to_columnar_writer(doc, *value.as_object(), budget - 1, info);
      return;
    // JSON text never carries these; inside a JSON field they are not recorded.
    case OwnedValue::Kind::Null:
    case OwnedValue::Kind::PreTokStr:
    case OwnedValue::Kind::Facet:
    case OwnedValue::Kind::Bytes:
    case OwnedValue::Kind::IpAddr:
      return;
  }
}

void FastFieldsWriter::add_document(const documents::schema::KestrowDocument& document) {
  for (const auto& [field, value] : document) add_doc_value(num_docs_, field, value);
  // Counts the document even if none of its values were recorded, which keeps row numbers in step
  // with the documents added.
  ++num_docs_;
}

Result<void> FastFieldsWriter::serialize(uint32_t num_rows,
                                         std::optional<std::span<const uint32_t>> old_to_new,
                                         kestrow_common::Write& out) {
  // The row count and the optional renumbering are passed on as given; a failure is wrapped in a
  // KestrowError.
  if (auto r = columnar_writer_.serialize(num_rows, old_to_new, out); !r) {
    return std::unexpected(KestrowError(r.error()));
  }
  return {};
}

}  // namespace kestrow::indexing::fastfield
