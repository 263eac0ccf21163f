/*
 * Turns the JSON objects of one document's field into postings. The walk starts in
 * index_json_values; index_json_object and index_json_value then call each other as deep as the
 * values nest. The path writer holds the keys down to the current value, and for each leaf the
 * term buffer is refilled behind its field header with path id, type code and value. Text goes
 * through the analyzer and index_text, while numbers, booleans and dates each become one term with
 * eight value bytes. The first error ends the walk and is returned.
 */
#include "kestrow/indexing/core/json_utils.h"

#include <fmt/format.h>

#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::indexing::core::json_utils {

using documents::schema::OwnedValue;

namespace {

void append_u32_be(documents::schema::Term& term, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  term.append_bytes(std::span<const uint8_t>(bytes, 4));
}

// Most significant byte first, so comparing bytes orders the terms as the numbers: 255 ends in 00
// ff, and 256, ending in 01 00, sorts after it.
void append_u64_be(documents::schema::Term& term, uint64_t v) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  term.append_bytes(std::span<const uint8_t>(bytes, 8));
}

// The term buffer after the field header: the current path's id and the leaf's type code.
uint32_t start_leaf(JsonIndexing& target, documents::schema::Type type) {
  const uint32_t path_id =
      target.ctx.path_to_unordered_id.get_or_allocate_unordered_id(target.path_writer.as_str());
  // Cuts back to the field header; otherwise the path id would land behind an earlier leaf's
  // bytes.
  target.term_buffer.truncate_value_bytes(0);
  append_u32_be(target.term_buffer, path_id);
  const uint8_t code = documents::schema::type_code(type);
  target.term_buffer.append_bytes(std::span<const uint8_t>(&code, 1));
  return path_id;
}

void index_fast_value(JsonIndexing& target, documents::schema::Type type,
                      uint64_t order_preserving) {
  start_leaf(target, type);
  append_u64_be(target.term_buffer, order_preserving);
  target.postings_writer.subscribe(target.doc, 0, target.term_buffer, target.ctx);
  target.term_buffer.truncate_value_bytes(0);
}

KestrowError unsupported(const JsonIndexing& target, std::string_view kind) {
  return KestrowError::schema_error(fmt::format("Cannot index a {} value inside the JSON field {}",
                                                kind,
                                                kestrow_common::debug_quote(target.field_name)));
}

}  // namespace

// Positions are cleared once per call, not per value, so text at one path keeps counting across
// values and array elements. With one-position tokens, "x y" takes 0 and 1 and leaves the end at
// 3, so a following "z" gets 3; the gap keeps "y z" from matching as a phrase.
Result<void> index_json_values(std::span<const OwnedValue* const> values, bool expand_dots,
                               JsonIndexing& target) {
  target.path_writer.clear();
  target.path_writer.set_expand_dots(expand_dots);
  target.positions_per_path.clear();
  for (const OwnedValue* value : values) {
    const documents::schema::document::Object* object = value->as_object();
    if (object == nullptr) {
      return std::unexpected(KestrowError::schema_error(fmt::format(
          "Expected a Json for field {}", kestrow_common::debug_quote(target.field_name))));
    }
    if (auto r = index_json_object(*object, target); !r) return r;
  }
  return {};
}

Result<void> index_json_object(const documents::schema::document::Object& object,
                               JsonIndexing& target) {
  for (const auto& [key, value] : object) {
    target.path_writer.push(key);
    auto r = index_json_value(value, target);
    // Pops before the result is checked, so the path is back at the parent on the error return
    // too.
    target.path_writer.pop();
    if (!r) return r;
  }
  return {};
}

Result<void> index_json_value(const OwnedValue& value, JsonIndexing& target) {
  switch (value.kind()) {
    case OwnedValue::Kind::Null:
      return {};
    case OwnedValue::Kind::Object:
      return index_json_object(*value.as_object(), target);
    case OwnedValue::Kind::Array:
      // Elements add nothing to the path: [1, 2] under key a gives two terms at path a.
      for (const OwnedValue& element : *value.as_array()) {
        if (auto r = index_json_value(element, target); !r) return r;
      }
      return {};
    case OwnedValue::Kind::Str: {
      // Must come before index_text, which takes the bytes now in the term buffer as the prefix of
      // each token's key.
      const uint32_t path_id = start_leaf(target, documents::schema::Type::Str);
      documents::tokenizer::BoxTokenStream stream = target.analyzer.token_stream(*value.as_str());
      target.postings_writer.index_text(target.doc, stream, target.term_buffer, target.ctx,
                                        target.positions_per_path.get_position_from_id(path_id));
      target.term_buffer.truncate_value_bytes(0);
      return {};
    }
    case OwnedValue::Kind::U64:
      index_fast_value(target, documents::schema::Type::U64, *value.as_u64());
      return {};
    case OwnedValue::Kind::I64:
      index_fast_value(target, documents::schema::Type::I64,
                       documents::schema::i64_to_u64(*value.as_i64()));
      return {};
    case OwnedValue::Kind::F64:
      index_fast_value(target, documents::schema::Type::F64,
                       documents::schema::f64_to_u64(*value.as_f64()));
      return {};
    case OwnedValue::Kind::Bool:
      index_fast_value(target, documents::schema::Type::Bool, *value.as_bool() ? 1 : 0);
      return {};
    case OwnedValue::Kind::Date: {
      // Terms keep whole seconds: 1.2 s and 1.9 s after the epoch both become 1000000000 and share
      // one term.
      const int64_t seconds_in_nanos = value.as_date()
                                           ->truncate(kestrow_common::DateTimePrecision::Seconds)
                                           .into_timestamp_nanos();
      index_fast_value(target, documents::schema::Type::Date,
                       documents::schema::i64_to_u64(seconds_in_nanos));
      return {};
    }
    case OwnedValue::Kind::Facet:
      return std::unexpected(unsupported(target, "Facet"));
    case OwnedValue::Kind::Bytes:
      return std::unexpected(unsupported(target, "Bytes"));
    case OwnedValue::Kind::IpAddr:
      return std::unexpected(unsupported(target, "IpAddr"));
    case OwnedValue::Kind::PreTokStr:
      return std::unexpected(unsupported(target, "PreTokStr"));
  }
  return {};
}

}  // namespace kestrow::indexing::core::json_utils
