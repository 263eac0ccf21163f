/*
 * Holds fields as a list of entries plus a map from name to Field, where a Field is the position
 * of its entry in the list. SchemaBuilder fills both, build moves them into a shared Inner, and
 * the lookups of Schema read from there. Reading from JSON goes through the same builder, one
 * entry at a time.
 */
#include "kestrow/documents/schema/schema.h"

#include "kestrow/documents/schema/json_utils.h"
#include "kestrow_common/assert.h"
#include "marrowby_json/record.h"

namespace kestrow::documents::schema {

using marrowby_json::Node;

Field SchemaBuilder::add_field(FieldEntry entry) {
  // The id is the size before push_back, so the first entry gets 0 and entries_[field.value] finds
  // it.
  Field field(static_cast<uint32_t>(entries_.size()));
  // The name is read before entry is moved from.
  auto [it, inserted] = names_.emplace(entry.name(), field);
  KESTROW_ASSERT(inserted, "Field already exists in schema " + entry.name());
  entries_.push_back(std::move(entry));
  return field;
}

Field SchemaBuilder::add_text_field(std::string_view name, TextOptions options) {
  return add_field(FieldEntry::new_text(std::string(name), std::move(options)));
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->entries = std::move(entries_);
  inner->names = std::move(names_);
  // Moved-from containers have an unspecified content, so both are emptied explicitly.
  entries_.clear();
  names_.clear();
  return Schema(std::move(inner));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  KESTROW_ASSERT(field.value < inner_->entries.size(),
                 "index out of bounds: the len is " + std::to_string(inner_->entries.size()) +
                     " but the index is " + std::to_string(field.value));
  return inner_->entries[field.value];
}

// The pointers lead into the shared entries and must not outlive them.
std::vector<std::pair<Field, const FieldEntry*>> Schema::fields() const {
  std::vector<std::pair<Field, const FieldEntry*>> out;
  out.reserve(inner_->entries.size());
  for (size_t i = 0; i < inner_->entries.size(); ++i) {
    out.emplace_back(Field(static_cast<uint32_t>(i)), &inner_->entries[i]);
  }
  return out;
}

const Field* Schema::lookup(std::string_view name) const {
  auto it = inner_->names.find(name);
  return it == inner_->names.end() ? nullptr : &it->second;
}

Result<Field> Schema::get_field(std::string_view name) const {
  if (const Field* f = lookup(name)) return *f;
  return std::unexpected(KestrowError::field_not_found(std::string(name)));
}

// Tries the whole path as a field name, then shorter prefixes; with fields "a" and "a.b", the path
// "a.b.c" gives "a.b" and the rest "c". The rest is a view into full_path and keeps its escapes.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(
    std::string_view full_path) const {
  if (const Field* f = lookup(full_path)) return std::make_pair(*f, std::string_view());
  // Splitting dots: a dot right after an unescaped backslash never splits.
  std::vector<size_t> dots;
  bool escaped = false;
  for (size_t i = 0; i < full_path.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (full_path[i] == '.') {
      dots.push_back(i);
    } else if (full_path[i] == '\\') {
      escaped = true;
    }
  }
  std::string unescaped;
  // From the last dot backwards, so the longest prefix wins.
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    std::string_view prefix = full_path.substr(0, *it);
    std::string_view rest = full_path.substr(*it + 1);
    if (const Field* f = lookup(prefix)) return std::make_pair(*f, rest);
    // For `a\.b.c` the prefix `a\.b` is now tried as "a.b".
    unescaped.clear();
    bool first = true;
    for (const std::string& segment : core::json_utils::split_json_path(prefix)) {
      if (!first) unescaped.push_back('.');
      first = false;
      unescaped += segment;
    }
    if (const Field* f = lookup(unescaped)) return std::make_pair(*f, rest);
  }
  return std::nullopt;
}

nlohmann::ordered_json Schema::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  // Entries go out in field order, so reading them back gives the same ids.
  for (const FieldEntry& e : inner_->entries) j.push_back(e.to_json());
  return j;
}

JsonRead<Schema> schema_from_json(const Node& n) {
  if (n.kind != Node::Kind::Array)
    return std::unexpected(marrowby_json::invalid_type(n, "struct Schema"));
  SchemaBuilder builder;
  for (const Node& item : n.items) {
    auto entry = field_entry_from_json(item);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A corrupt file must not end the process: a repeated name is an error here, not an assertion.
    if (builder.contains(entry->name())) {
      return std::unexpected(
          marrowby_json::error_at(item, "duplicate field name `" + entry->name() + "` in schema"));
    }
    builder.add_field(std::move(*entry));
  }
  // build needs an rvalue, and the builder has a name.
  return std::move(builder).build();
}

JsonRead<Schema> schema_from_json_text(std::string_view text) {
  auto tree = marrowby_json::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return schema_from_json(*tree);
}

}  // namespace kestrow::documents::schema
