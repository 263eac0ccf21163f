// FieldType (one of ten field types, each with its options) and FieldEntry (a name and a
// FieldType).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/options.h"

namespace kestrow::documents::schema {

class FieldType {
 public:
  // Tags in their fixed order; the JSON type names are "text", "u64", "i64", "f64", "bool", "date",
  // "facet", "bytes", "json_object", "ip_addr".
  enum class Tag : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

  static FieldType str(TextOptions o) { return FieldType(Tag::Str, std::move(o)); }
  static FieldType u64(NumericOptions o) { return FieldType(Tag::U64, o); }
  static FieldType i64(NumericOptions o) { return FieldType(Tag::I64, o); }
  static FieldType f64(NumericOptions o) { return FieldType(Tag::F64, o); }
  static FieldType boolean(NumericOptions o) { return FieldType(Tag::Bool, o); }
  static FieldType date(DateOptions o) { return FieldType(Tag::Date, o); }
  static FieldType facet(FacetOptions o) { return FieldType(Tag::Facet, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(Tag::Bytes, o); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(Tag::JsonObject, std::move(o));
  }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(Tag::IpAddr, o); }

  Tag tag() const { return tag_; }
  // The value type; its code is the type byte of the field's terms.
  Type value_type() const;
  // The JSON type name.
  const char* type_name() const;

  // The options of the matching kind, or nullptr.
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const {
    return std::get_if<JsonObjectOptions>(&options_);
  }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }

  // Indexing settings of text and JSON fields (nullptr for the other types or when absent).
  const TextFieldIndexing* text_indexing() const;

  // The options object of the JSON form.
  nlohmann::ordered_json options_json() const;

  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Tag tag, Options options) : tag_(tag), options_(std::move(options)) {}
  Tag tag_;
  Options options_;
};

// A name is valid when it is not empty and does not begin with "-".
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // Checked constructors: an invalid name is a broken caller contract (assertion failure).
  static FieldEntry new_text(std::string name, TextOptions options);
  static FieldEntry new_u64(std::string name, NumericOptions options);
  // Unchecked: the JSON reader takes names as they were written.
  FieldEntry(std::string name, FieldType type) : name_(std::move(name)), type_(std::move(type)) {}

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }

  bool is_indexed() const;
  bool has_fieldnorms() const;
  // Text and JSON: fast option on or naming a tokenizer; numeric, date, bytes, IP: their flag;
  // facet: always.
  bool is_fast() const;
  bool is_stored() const;

  // {"name": ..., "type": ..., "options": {...}}
  nlohmann::ordered_json to_json() const;

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType type_;
};

// Reads one field entry of a schema's JSON form.
JsonRead<FieldEntry> field_entry_from_json(const marrowby_json::Node& n);

}  // namespace kestrow::documents::schema
