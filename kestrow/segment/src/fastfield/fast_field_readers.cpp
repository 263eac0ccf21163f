/*
 * Finds the columns behind a fast field name in one segment, where the name may be a plain field
 * or a JSON field followed by a path. Both typed lookups go through columns_of, which has
 * resolve_field turn the name into a column name by way of the schema and then asks the columnar
 * reader for the handles under it. One name can yield several handles, so the lookups pick among
 * them by column type. A name that resolves to nothing gives an empty result, while a known field
 * that is not fast gives an error.
 */
#include "kestrow/segment/fastfield/fast_field_readers.h"

#include <algorithm>

#include "kestrow/documents/schema/json_utils.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::segment::fastfield {

std::string FastFieldNotAvailableError::to_string() const {
  return "Fast field not available: '" + kestrow_common::debug_quote(field_name) + "'";
}

Result<FastFieldReaders> FastFieldReaders::open(const kestrow_common::FileSlice& fast_file,
                                                documents::schema::Schema schema) {
  auto reader = kestrow_columnar::ColumnarReader::open_inner(fast_file);
  if (!reader) return std::unexpected(KestrowError(reader.error()));
  return FastFieldReaders(
      std::make_shared<const kestrow_columnar::ColumnarReader>(std::move(*reader)),
      std::move(schema));
}

Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  const auto found = schema_.find_field(name);
  if (!found) return std::nullopt;
  const auto& [field, path] = *found;
  const documents::schema::FieldEntry& entry = schema_.get_field_entry(field);
  const bool is_json = entry.field_type().tag() == documents::schema::FieldType::Tag::JsonObject;
  // A JSON field needs a path and other fields must not have one. A JSON field named alone
  // compares true with true, a plain field with a path compares false with false, and both count
  // as not found, even when the field is not fast.
  if (is_json == path.empty()) return std::nullopt;
  if (!entry.is_fast()) {
    return std::unexpected(KestrowError::invalid_argument(
        "Field " + kestrow_common::debug_quote(name) + " is not configured as fast field"));
  }
  if (!is_json) return entry.name();
  return documents::core::json_utils::encode_column_name(
      entry.name(), path, entry.field_type().json_object_options()->expand_dots_enabled);
}

Result<std::vector<DynamicColumnHandle>> FastFieldReaders::columns_of(std::string_view name) const {
  auto column_name = resolve_field(name);
  if (!column_name) return std::unexpected(column_name.error());
  // The outer Result carries a failure and the inner optional an unresolved name, hence two tests
  // here and the double dereference below.
  if (!*column_name) return std::vector<DynamicColumnHandle>{};
  auto handles = columnar_->read_columns(**column_name);
  if (!handles) return std::unexpected(KestrowError(handles.error()));
  return std::move(*handles);
}

Result<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, ColumnType type) const {
  auto handles = columns_of(name);
  if (!handles) return std::unexpected(handles.error());
  for (DynamicColumnHandle& h : *handles) {
    if (h.column_type() == type) return std::move(h);
  }
  return std::nullopt;
}

Result<std::optional<std::pair<Column<uint64_t>, ColumnType>>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const ColumnType>> allowed_types,
                                       std::string_view name) const {
  auto handles = columns_of(name);
  if (!handles) return std::unexpected(handles.error());
  for (const DynamicColumnHandle& h : *handles) {
    // Without allowed_types each column type is accepted, whereas an empty span rejects them all.
    if (allowed_types && std::find(allowed_types->begin(), allowed_types->end(), h.column_type()) ==
                             allowed_types->end()) {
      continue;
    }
    auto column = h.open_u64_lenient();
    if (!column) return std::unexpected(KestrowError(column.error()));
    // A handle that opens without a u64 column is passed over and the search goes on. The column's
    // own type is returned with it, because the u64 values alone do not tell how to interpret
    // them.
    if (*column) return std::pair{std::move(**column), h.column_type()};
  }
  return std::nullopt;
}

}  // namespace kestrow::segment::fastfield
