// Field numbers and value types.
//
// A `Field` is a field's position in its schema. A `Type` is the value type of a field type; its
// value is the ASCII code that terms carry as their type byte ("s", "u", "i", "f", "o", "d", "h",
// "b", "j", "p").
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrow::documents::schema {

struct Field {
  uint32_t value = 0;

  constexpr Field() = default;
  constexpr explicit Field(uint32_t v) : value(v) {}
  static constexpr Field from_field_id(uint32_t v) { return Field(v); }
  constexpr uint32_t field_id() const { return value; }

  friend constexpr auto operator<=>(Field, Field) = default;
  // Field(3)
  std::string debug_string() const { return "Field(" + std::to_string(value) + ")"; }
};

enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

constexpr uint8_t type_code(Type t) { return static_cast<uint8_t>(t); }

// The type of a code byte; none for a byte that is no type code.
constexpr std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

// "Str", "U64", ..., "IpAddr" (also the debug text of a Type).
const char* type_name(Type t);

}  // namespace kestrow::documents::schema

template <>
struct std::hash<kestrow::documents::schema::Field> {
  size_t operator()(kestrow::documents::schema::Field f) const noexcept {
    return std::hash<uint32_t>{}(f.value);
  }
};
