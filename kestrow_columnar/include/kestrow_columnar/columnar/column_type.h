// The types of the columns of a columnar file, their codes and categories, and the numerical
// values the writer records.
//
// ColumnType: the code byte at the end of every column key (I64 0, U64 1, F64 2, Bytes 3, Str 4,
// Bool 5, IpAddr 6, DateTime 7). ColumnTypeCategory groups the types that merge into one column
// (the three numerical types are one category). NumericalType and NumericalValue: I64, U64, F64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrow_columnar {
namespace columnar {

enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

inline constexpr uint8_t column_type_code(ColumnType t) { return static_cast<uint8_t>(t); }
// The type of a code byte; none for codes 8 to 255.
inline constexpr std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
const char* column_type_name(ColumnType t);
inline constexpr bool is_numerical(ColumnType t) { return column_type_code(t) <= 2; }

enum class ColumnTypeCategory : uint8_t {
  Numerical = 0,
  Bytes = 1,
  Str = 2,
  Bool = 3,
  IpAddr = 4,
  DateTime = 5,
};
ColumnTypeCategory column_type_category(ColumnType t);

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };
const char* numerical_type_name(NumericalType t);
inline constexpr ColumnType to_column_type(NumericalType t) {
  return static_cast<ColumnType>(static_cast<uint8_t>(t));
}
// The numerical type of I64, U64 and F64; none for the other types.
inline constexpr std::optional<NumericalType> numerical_type_of(ColumnType t) {
  if (!is_numerical(t)) return std::nullopt;
  return static_cast<NumericalType>(column_type_code(t));
}

struct NumericalValue {
  std::variant<int64_t, uint64_t, double> value;

  static NumericalValue i64(int64_t v) { return {v}; }
  static NumericalValue u64(uint64_t v) { return {v}; }
  static NumericalValue f64(double v) { return {v}; }

  NumericalType numerical_type() const { return static_cast<NumericalType>(value.index()); }
  // I64(-1), U64(5), F64(1.5)
  std::string debug_string() const;
  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;
};

}  // namespace columnar

using columnar::ColumnType;
using columnar::ColumnTypeCategory;
using columnar::NumericalType;
using columnar::NumericalValue;

}  // namespace kestrow_columnar
