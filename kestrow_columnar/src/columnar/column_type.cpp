/*
 * Maps column types to their names and to broader categories, and formats numerical values for
 * debugging. The three number types share the Numerical category, while each of the others has one
 * of its own.
 */
#include "kestrow_columnar/columnar/column_type.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow_columnar::columnar {

const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
      return "I64";
    case ColumnType::U64:
      return "U64";
    case ColumnType::F64:
      return "F64";
    case ColumnType::Bytes:
      return "Bytes";
    case ColumnType::Str:
      return "Str";
    case ColumnType::Bool:
      return "Bool";
    case ColumnType::IpAddr:
      return "IpAddr";
    case ColumnType::DateTime:
      // DateTime is returned after the switch; with no default case, compilers can warn when a new
      // enumerator is not handled.
      break;
  }
  return "DateTime";
}

ColumnTypeCategory column_type_category(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnType::Str:
      return ColumnTypeCategory::Str;
    case ColumnType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime:
      break;
  }
  return ColumnTypeCategory::DateTime;
}

// Goes through the column type so that both enums share one set of names.
const char* numerical_type_name(NumericalType t) { return column_type_name(to_column_type(t)); }

std::string NumericalValue::debug_string() const {
  // get_if yields null for another alternative, so the tests run in turn and what remains is read
  // as a double. The prefix keeps equal numbers apart: a signed 7 prints as I64(7), an unsigned
  // one as U64(7).
  if (const auto* v = std::get_if<int64_t>(&value)) return "I64(" + std::to_string(*v) + ")";
  if (const auto* v = std::get_if<uint64_t>(&value)) return "U64(" + std::to_string(*v) + ")";
  return "F64(" + kestrow_common::debug_float(std::get<double>(value)) + ")";
}

}  // namespace kestrow_columnar::columnar
