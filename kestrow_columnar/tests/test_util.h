/*
 * Turns a list of values into serialized column bytes and opens such bytes as a typed column. The
 * two steps are separate, so a test can write values as one type and read them as another.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrow_columnar/column_values/u64_based/u64_based.h"

namespace kestrow_columnar::testing {

using namespace kestrow_columnar::column_values;
using namespace kestrow_columnar::column_values::u64_based;

template <typename T = uint64_t>
std::vector<uint8_t> serialize(const std::vector<T>& values, std::vector<CodecType> codecs) {
  std::vector<uint8_t> out;
  SliceIterable<T> it(values);
  auto r = serialize_u64_based_column_values(it, std::span<const CodecType>(codecs), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

template <typename T = uint64_t>
std::shared_ptr<const ColumnValues<T>> load(const std::vector<uint8_t>& bytes) {
  // A failed open is recorded as a test failure and returned as null, so callers assert the
  // pointer before using it.
  auto col = load_u64_based_column_values<T>(kestrow_common::OwnedBytes::from_vector(bytes));
  EXPECT_TRUE(col.has_value()) << (col ? "" : col.error().to_string());
  return col ? *col : nullptr;
}

}  // namespace kestrow_columnar::testing
