/*
 * Builds document values from parsed JSON and prints them in a debug form. Two tree types are
 * accepted, marrowby_json nodes and nlohmann values; each from_json walks its tree recursively,
 * and both send strings and unsigned numbers through the same helpers so that equal input gives
 * equal values.
 */
#include "kestrow/documents/schema/owned_value.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow::documents::schema::document {

namespace {

// Text that parses as an RFC 3339 instant becomes a date: "2024-01-05T10:00:00Z" does, "hello"
// stays a string. Such an instant starts with its year, so the digit test spares other strings the
// parse.
OwnedValue from_json_string(const std::string& s) {
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    // An instant outside the representable range stays a string.
    if (auto date = kestrow_common::DateTime::from_rfc3339(s)) return OwnedValue(*date);
  }
  return OwnedValue(s);
}

OwnedValue from_json_unsigned(uint64_t v) {
  // Numbers that fit in int64_t take the signed kind, so 5 has one form whichever kind the parser
  // gave it; 9223372036854775808 stays unsigned.
  if (v < (uint64_t{1} << 63)) return OwnedValue(static_cast<int64_t>(v));
  return OwnedValue(v);
}

}  // namespace

OwnedValue OwnedValue::from_json(const marrowby_json::Node& node) {
  using K = marrowby_json::Node::Kind;
  switch (node.kind) {
    case K::Null:
      return OwnedValue();
    case K::Bool:
      return OwnedValue(node.boolean);
    case K::UInt:
      return from_json_unsigned(node.uint);
    case K::Int:
      return OwnedValue(node.sint);
    case K::Float:
      return OwnedValue(node.number);
    case K::String:
      return from_json_string(node.string);
    case K::Array: {
      Array items;
      items.reserve(node.items.size());
      for (const auto& item : node.items) items.push_back(from_json(item));
      return OwnedValue(std::move(items));
    }
    case K::Object: {
      Object object;
      // A key that occurs twice keeps its last value, because insert_or_assign overwrites.
      for (const auto& m : node.members) object.insert_or_assign(m.key, from_json(m.value));
      return OwnedValue(std::move(object));
    }
  }
  return OwnedValue();
}

OwnedValue OwnedValue::from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, left by a parse that failed without exceptions, is read as null.
    case nlohmann::json::value_t::discarded:
      return OwnedValue();
    case nlohmann::json::value_t::boolean:
      return OwnedValue(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return from_json_unsigned(value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return OwnedValue(value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return OwnedValue(value.get<double>());
    case nlohmann::json::value_t::string:
      return from_json_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Array items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_json(item));
      return OwnedValue(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Object object;
      for (const auto& [k, v] : value.items()) object.insert_or_assign(k, from_json(v));
      return OwnedValue(std::move(object));
    }
    case nlohmann::json::value_t::binary: {
      // JSON text has no binary kind; such values come from binary formats or from code. The bytes
      // are copied and a subtype is dropped.
      const auto& b = value.get_binary();
      return OwnedValue(Bytes(b.begin(), b.end()));
    }
  }
  return OwnedValue();
}

// Each case with a payload dereferences the accessor of its own kind, so a new kind needs a case
// here; otherwise it prints as Null.
std::string OwnedValue::debug_string() const {
  using kestrow_common::debug_fmt;
  using kestrow_common::debug_tuple;
  using kestrow_common::DebugRaw;
  switch (kind()) {
    case Kind::Null:
      return "Null";
    case Kind::Str:
      return debug_tuple("Str", *as_str());
    case Kind::PreTokStr:
      return debug_tuple("PreTokStr", DebugRaw{as_pre_tokenized()->to_json_text()});
    case Kind::U64:
      return debug_tuple("U64", *as_u64());
    case Kind::I64:
      return debug_tuple("I64", *as_i64());
    case Kind::F64:
      return debug_tuple("F64", *as_f64());
    case Kind::Bool:
      return debug_tuple("Bool", *as_bool());
    case Kind::Date:
      return debug_tuple("Date", *as_date());
    case Kind::Facet:
      return debug_tuple("Facet", *as_facet());
    case Kind::Bytes:
      return debug_tuple("Bytes", DebugRaw{kestrow_common::debug_bytes(*as_bytes())});
    case Kind::Array:
      return debug_tuple("Array", *as_array());
    // Written out by hand so each member recurses: two null members give Object({"a": Null, "b":
    // Null}).
    case Kind::Object: {
      std::string out = "Object({";
      bool first = true;
      for (const auto& [k, v] : *as_object()) {
        if (!first) out += ", ";
        first = false;
        out += kestrow_common::debug_quote(k) + ": " + v.debug_string();
      }
      return out + "})";
    }
    case Kind::IpAddr:
      return debug_tuple("IpAddr", DebugRaw{as_ip_addr()->to_string()});
  }
  return "Null";
}

}  // namespace kestrow::documents::schema::document
