/*
 * Describes one schema field as a name plus a type tag with its options, answers questions about
 * it, and converts it to and from JSON. The tag drives everything: it indexes the two tables
 * below, selects which options accessor the queries may use, and selects the options parser when
 * reading. Writing and reading share the same table of type names, so what to_json puts under
 * "type" is what field_entry_from_json looks up. Reading reports the first problem as an error
 * value and builds an entry only when all three parts parse.
 */
#include "kestrow/documents/schema/field_entry.h"

#include <array>

#include "kestrow_common/assert.h"
#include "marrowby_json/record.h"

namespace kestrow::documents::schema {

using marrowby_json::Error;
using marrowby_json::Failure;
using marrowby_json::Node;

const char* type_name(Type t) {
  switch (t) {
    case Type::Str:
      return "Str";
    case Type::U64:
      return "U64";
    case Type::I64:
      return "I64";
    case Type::F64:
      return "F64";
    case Type::Bool:
      return "Bool";
    case Type::Date:
      return "Date";
    case Type::Facet:
      return "Facet";
    case Type::Bytes:
      return "Bytes";
    case Type::Json:
      return "Json";
    case Type::IpAddr:
      return "IpAddr";
  }
  // Reached only for a value outside the enumerators.
  return "Str";
}

namespace {

// The value type of every field type, in tag order.
constexpr std::array<char, 10> kTypeCodes = {'s', 'u', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p'};
// Indexed by tag like the table above, and also searched when reading JSON, where the match
// position becomes the tag. A new tag needs an entry at the same position in both tables; renaming
// an entry changes the JSON that is written and accepted.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

}  // namespace

// The table stores the underlying character value of each Type, so the lookup result is cast
// directly. Tag 4, for example, gives 'o' here and "bool" in the name table.
Type FieldType::value_type() const {
  return static_cast<Type>(kTypeCodes[static_cast<size_t>(tag_)]);
}

// Returning data() as a C string works because every entry views a whole string literal, which
// ends in a null character.
const char* FieldType::type_name() const { return kTypeNames[static_cast<size_t>(tag_)].data(); }

// Null has two meanings: the type is neither text nor JSON object, or it is one of them with
// indexing turned off. A non-null result points into the options themselves, not to a copy.
const TextFieldIndexing* FieldType::text_indexing() const {
  if (const auto* t = text_options()) return t->indexing ? &*t->indexing : nullptr;
  if (const auto* j = json_object_options()) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

// The visitor picks the to_json overload for whichever options type is held. The numeric types and
// bool share one options type, so this output does not identify the field type;
// FieldEntry::to_json writes that separately.
nlohmann::ordered_json FieldType::options_json() const {
  return std::visit([](const auto& o) { return schema::to_json(o); }, options_);
}

// Only the first character is restricted: "a-b" passes, while "-a" and the empty string fail.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

FieldEntry FieldEntry::new_text(std::string name, TextOptions options) {
  // The check has to come before the name is moved into the entry.
  KESTROW_ASSERT(is_valid_field_name(name), "assertion failed: is_valid_field_name(&field_name)");
  return FieldEntry(std::move(name), FieldType::str(std::move(options)));
}

FieldEntry FieldEntry::new_u64(std::string name, NumericOptions options) {
  KESTROW_ASSERT(is_valid_field_name(name), "assertion failed: is_valid_field_name(&field_name)");
  return FieldEntry(std::move(name), FieldType::u64(options));
}

// The tag decides which options accessor is dereferenced, without a null check, so tag and options
// must always agree. Facets have no switch for this and always count as indexed.
bool FieldEntry::is_indexed() const {
  switch (type_.tag()) {
    case FieldType::Tag::Str:
    case FieldType::Tag::JsonObject:
      return type_.text_indexing() != nullptr;
    case FieldType::Tag::U64:
    case FieldType::Tag::I64:
    case FieldType::Tag::F64:
    case FieldType::Tag::Bool:
      return type_.numeric_options()->indexed;
    case FieldType::Tag::Date:
      return type_.date_options()->indexed;
    case FieldType::Tag::Bytes:
      return type_.bytes_options()->indexed;
    case FieldType::Tag::IpAddr:
      return type_.ip_addr_options()->indexed;
    case FieldType::Tag::Facet:
      return true;
  }
  return false;
}

// For numeric, bool and date fields the flag counts only together with indexing: fieldnorms set
// with indexed off yields false. Text gets the same effect through its indexing options, which are
// absent when it is not indexed.
bool FieldEntry::has_fieldnorms() const {
  switch (type_.tag()) {
    case FieldType::Tag::Str: {
      const TextFieldIndexing* ix = type_.text_indexing();
      return ix != nullptr && ix->fieldnorms;
    }
    case FieldType::Tag::U64:
    case FieldType::Tag::I64:
    case FieldType::Tag::F64:
    case FieldType::Tag::Bool: {
      const NumericOptions& o = *type_.numeric_options();
      return o.fieldnorms && o.indexed;
    }
    case FieldType::Tag::Date: {
      const DateOptions& o = *type_.date_options();
      return o.fieldnorms && o.indexed;
    }
    // Bytes and IP address fields report the flag on its own, whatever their indexed setting.
    case FieldType::Tag::Bytes:
      return type_.bytes_options()->fieldnorms;
    case FieldType::Tag::IpAddr:
      return type_.ip_addr_options()->fieldnorms;
    // JSON objects answer false even when their text indexing options ask for fieldnorms.
    case FieldType::Tag::Facet:
    case FieldType::Tag::JsonObject:
      return false;
  }
  return false;
}

bool FieldEntry::is_fast() const {
  switch (type_.tag()) {
    case FieldType::Tag::Str:
      return type_.text_options()->fast.is_fast();
    case FieldType::Tag::JsonObject:
      return type_.json_object_options()->fast.is_fast();
    case FieldType::Tag::U64:
    case FieldType::Tag::I64:
    case FieldType::Tag::F64:
    case FieldType::Tag::Bool:
      return type_.numeric_options()->fast;
    case FieldType::Tag::Date:
      return type_.date_options()->fast;
    case FieldType::Tag::Bytes:
      return type_.bytes_options()->fast;
    case FieldType::Tag::IpAddr:
      return type_.ip_addr_options()->fast;
    // Facets are fast regardless of their options.
    case FieldType::Tag::Facet:
      return true;
  }
  return false;
}

bool FieldEntry::is_stored() const {
  switch (type_.tag()) {
    case FieldType::Tag::Str:
      return type_.text_options()->stored;
    case FieldType::Tag::JsonObject:
      return type_.json_object_options()->stored;
    case FieldType::Tag::U64:
    case FieldType::Tag::I64:
    case FieldType::Tag::F64:
    case FieldType::Tag::Bool:
      return type_.numeric_options()->stored;
    case FieldType::Tag::Date:
      return type_.date_options()->stored;
    case FieldType::Tag::Bytes:
      return type_.bytes_options()->stored;
    case FieldType::Tag::IpAddr:
      return type_.ip_addr_options()->stored;
    // Of these four queries, this is the only one that consults the facet options.
    case FieldType::Tag::Facet:
      return type_.facet_options()->stored;
  }
  return false;
}

// ordered_json keeps insertion order, so the keys come out as name, type, options.
nlohmann::ordered_json FieldEntry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name_;
  j["type"] = type_.type_name();
  j["options"] = type_.options_json();
  return j;
}

namespace {

// Turns parsed options into a FieldType through the given factory, or passes the parse error on
// unchanged. T is deduced from both arguments, so pairing a parser with a factory for different
// options does not compile.
template <class T>
JsonRead<FieldType> wrap(JsonRead<T> options, FieldType (*make)(T)) {
  if (!options) return std::unexpected(std::move(options.error()));
  return make(std::move(*options));
}

// The numeric types and bool go through the same parser; only the factory passed along tells them
// apart.
JsonRead<FieldType> read_field_type(FieldType::Tag tag, const Node& o) {
  switch (tag) {
    case FieldType::Tag::Str:
      return wrap(text_options_from_json(o), &FieldType::str);
    case FieldType::Tag::U64:
      return wrap(numeric_options_from_json(o), &FieldType::u64);
    case FieldType::Tag::I64:
      return wrap(numeric_options_from_json(o), &FieldType::i64);
    case FieldType::Tag::F64:
      return wrap(numeric_options_from_json(o), &FieldType::f64);
    case FieldType::Tag::Bool:
      return wrap(numeric_options_from_json(o), &FieldType::boolean);
    case FieldType::Tag::Date:
      return wrap(date_options_from_json(o), &FieldType::date);
    case FieldType::Tag::Facet:
      return wrap(facet_options_from_json(o), &FieldType::facet);
    case FieldType::Tag::Bytes:
      return wrap(bytes_options_from_json(o), &FieldType::bytes);
    case FieldType::Tag::JsonObject:
      return wrap(json_object_options_from_json(o), &FieldType::json_object);
    case FieldType::Tag::IpAddr:
      return wrap(ip_addr_options_from_json(o), &FieldType::ip_addr);
  }
  // Not reached for a tag found in the name table; it covers values outside the enumerators.
  return std::unexpected(marrowby_json::error_at(o, "unreachable field type"));
}

// Carries the position just after the repeated key when the parser recorded one, and no position
// otherwise.
Error duplicate(const Node::Member& m) {
  Error e{"duplicate field `" + m.key + "`", std::nullopt};
  if (m.key_end) e.position = std::make_pair(m.key_end->line, m.key_end->column);
  return e;
}

}  // namespace

// The order of checks decides which error is reported when several apply: duplicate keys, then
// name, type and options. An empty object therefore reports the missing name, and an unknown type
// is reported ahead of missing options.
JsonRead<FieldEntry> field_entry_from_json(const Node& n) {
  if (n.kind != Node::Kind::Object)
    return std::unexpected(marrowby_json::invalid_type(n, "struct FieldEntry"));
  // Members are located first and parsed afterwards, because they may arrive in any order and
  // options cannot be interpreted until the type is known.
  const Node* name = nullptr;
  const Node* type = nullptr;
  const Node* options = nullptr;
  for (const Node::Member& m : n.members) {
    const Node** slot = m.key == "name"      ? &name
                        : m.key == "type"    ? &type
                        : m.key == "options" ? &options
                                             : nullptr;
    // Unknown keys are skipped, even when repeated.
    if (slot == nullptr) continue;
    // A filled slot means the key was seen before, so a second "name" fails here before any value
    // is parsed.
    if (*slot != nullptr) return std::unexpected(duplicate(m));
    *slot = &m.value;
  }
  if (name == nullptr) return std::unexpected(marrowby_json::error_at(n, "missing field `name`"));
  std::string field_name;
  if (Failure f = marrowby_json::read(*name, field_name)) return std::unexpected(std::move(*f));
  if (type == nullptr) return std::unexpected(marrowby_json::error_at(n, "missing field `type`"));
  if (type->kind != Node::Kind::String) {
    return std::unexpected(marrowby_json::invalid_type(*type, "variant identifier"));
  }
  // The table size, 10, stands for "not found", since valid tags run from 0 to 9.
  size_t tag = kTypeNames.size();
  for (size_t k = 0; k < kTypeNames.size(); ++k) {
    if (kTypeNames[k] == type->string) tag = k;
  }
  if (tag == kTypeNames.size()) {
    return std::unexpected(marrowby_json::error_at(
        *type, marrowby_json::unknown_variant_message(type->string, kTypeNames)));
  }
  if (options == nullptr)
    return std::unexpected(marrowby_json::error_at(n, "missing field `options`"));
  // The cast is valid because the check above left only indexes within the table: "date" sits at 5
  // and becomes Tag::Date.
  auto field_type = read_field_type(static_cast<FieldType::Tag>(tag), *options);
  if (!field_type) return std::unexpected(std::move(field_type.error()));
  return FieldEntry(std::move(field_name), std::move(*field_type));
}

}  // namespace kestrow::documents::schema
