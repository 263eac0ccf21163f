// Schema: the fixed, ordered list of named, typed fields of an index, shared and immutable once
// built.
//
// A field's entry is found by number in constant time and by name with one hash lookup.
// `find_field` resolves a dotted name that may continue into a JSON path: the longest field name
// that prefixes the text wins, whether the dots of that name are written plainly or escaped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/field_entry.h"
#include "kestrow/files/error.h"

namespace kestrow::documents::schema {

namespace detail {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, Field, StringHash, std::equal_to<>>;
}  // namespace detail

class Schema;

class SchemaBuilder {
 public:
  SchemaBuilder() = default;
  static SchemaBuilder new_builder() { return SchemaBuilder(); }

  // The new field's number is the current entry count. A name already present is a broken caller
  // contract: assertion failure "Field already exists in schema <name>".
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string_view name, TextOptions options);

  bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  Schema build() &&;

 private:
  std::vector<FieldEntry> entries_;
  detail::NameMap names_;
};

class Schema {
 public:
  static SchemaBuilder builder() { return SchemaBuilder(); }

  // The entry of a field of this schema (a number out of range is an assertion failure).
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }
  size_t num_fields() const { return inner_->entries.size(); }
  // The (field, entry) pairs in field order.
  std::vector<std::pair<Field, const FieldEntry*>> fields() const;
  const std::vector<FieldEntry>& entries() const { return inner_->entries; }

  // Exact whole-name match, else FieldNotFound carrying the name.
  Result<Field> get_field(std::string_view name) const;
  // The field and the rest of the path (a slice of `full_path`, escapes untouched), or none.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;

  // The JSON array of field entries, in field order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const Schema& a, const Schema& b) {
    return a.inner_ == b.inner_ || a.inner_->entries == b.inner_->entries;
  }

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> entries;
    detail::NameMap names;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  const Field* lookup(std::string_view name) const;

  std::shared_ptr<const Inner> inner_;
};

// Reads a schema's JSON form. A field name given twice is refused with
// "duplicate field name `x` in schema"; a failed read yields no schema.
JsonRead<Schema> schema_from_json(const marrowby_json::Node& n);
// The same from JSON text.
JsonRead<Schema> schema_from_json_text(std::string_view text);

}  // namespace kestrow::documents::schema
