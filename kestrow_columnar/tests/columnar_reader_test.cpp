// The columnar reader: footer and directory checks, finding columns by name, listing them,
// numeric coercion, lenient u64 views, first values with a default, and cut or damaged files and
// columns, which must give errors and never read outside their bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "columnar_model.h"
#include "kestrow_columnar/column/serialize.h"
#include "kestrow_columnar/columnar/format.h"
#include "kestrow_columnar/columnar/serializer.h"

namespace kestrow_columnar {
namespace {

using namespace kestrow_columnar::testing;
using kestrow_common::ByteRange;
using kestrow_common::OwnedBytes;

// A columnar file with the given column bytes and directory entries, written by hand.
Bytes file_with_directory(const Bytes& column_data,
                          const std::vector<std::pair<Bytes, ByteRange>>& keys, uint32_t num_rows) {
  // The keys go in exactly as given, without the writer's own key building, so a test can store
  // names, type codes and ranges that ColumnarWriter would not produce.
  kestrow_sstable::Writer<kestrow_sstable::RangeSSTable, std::vector<uint8_t>> dir(
      std::vector<uint8_t>{});
  for (const auto& [key, range] : keys)
    EXPECT_TRUE(dir.insert(std::span<const uint8_t>(key), range));
  const Bytes directory = std::move(dir).finish().value();
  // The layout is column data, directory, then a footer of 20 bytes: 8 for the directory length, 4
  // for the row count and 8 fixed closing bytes. The ranges in the directory count from the start
  // of the column data, which is also the start of the file.
  Bytes file = column_data;
  file.insert(file.end(), directory.begin(), directory.end());
  const uint64_t len = directory.size();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&len);
  // Copies the integer as it lies in memory, which gives the little-endian order of the file on a
  // little-endian host.
  file.insert(file.end(), p, p + 8);
  p = reinterpret_cast<const uint8_t*>(&num_rows);
  file.insert(file.end(), p, p + 4);
  for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42}) file.push_back(b);
  return file;
}

// Seven columns over five rows, added out of name order so that listing them shows the sorting.
// "b" has a value in each row, "s" has two in its last row, and the others leave rows empty. "a"
// is a prefix of "ab", which a lookup by name has to tell apart. There is no Bytes column, so a
// test that needs one writes its own file.
Bytes sample_file() {
  ColumnarSpec spec{5, {}};
  spec.columns.push_back({"a", ColumnType::U64, {{uint64_t{1}}, {}, {uint64_t{3}}, {}, {}}});
  spec.columns.push_back({"ab", ColumnType::U64, {{uint64_t{9}}, {}, {}, {}, {}}});
  spec.columns.push_back({"n", ColumnType::I64, {{int64_t{-1}}, {}, {}, {}, {}}});
  spec.columns.push_back(
      {"s",
       ColumnType::Str,
       {{std::string("b")}, {std::string("a")}, {}, {}, {std::string("c"), std::string("a")}}});
  spec.columns.push_back({"ip", ColumnType::IpAddr, {{Ipv6Addr::loopback()}, {}, {}, {}, {}}});
  spec.columns.push_back(
      {"d", ColumnType::DateTime, {{DateTime::from_timestamp_nanos(7)}, {}, {}, {}, {}}});
  spec.columns.push_back({"b", ColumnType::Bool, {{true}, {false}, {true}, {true}, {false}}});
  return write_columnar(spec);
}

// The lookup of "a" must give one handle although "ab" shares its first byte, and an unknown or
// empty name gives an empty list, not an error.
TEST(ColumnarReader, FindsColumnsByExactName) {
  const ColumnarReader reader = open_columnar(sample_file());
  EXPECT_EQ(reader.num_rows(), 5u);
  auto a = reader.read_columns("a");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->size(), 1u);
  // The values were recorded as U64 but come back as int64_t, because 1 and 3 are small enough for
  // the writer to store the column as I64.
  EXPECT_EQ(read_rows(a->at(0).open().value(), 5), (Rows{{int64_t{1}}, {}, {int64_t{3}}, {}, {}}));
  EXPECT_TRUE(reader.read_columns("zz").value().empty());
  EXPECT_TRUE(reader.read_columns("").value().empty());

  auto columns = reader.iter_columns();
  ASSERT_TRUE(columns.has_value());
  // next() wraps an optional in a result: a failure is an error, while the empty optional marks
  // the end and stops the loop below.
  std::vector<std::pair<std::string, ColumnType>> listed;
  while (auto next = columns->next().value())
    listed.emplace_back(next->first, next->second.column_type());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, ColumnType>>{{"a", ColumnType::I64},
                                                                     {"ab", ColumnType::I64},
                                                                     {"b", ColumnType::Bool},
                                                                     {"d", ColumnType::DateTime},
                                                                     {"ip", ColumnType::IpAddr},
                                                                     {"n", ColumnType::I64},
                                                                     {"s", ColumnType::Str}}));
}

TEST(ColumnarReader, OneNameOfTwoNumericalTypes) {
  // The writer keeps one numerical column per name; a merge input can hold two.
  kestrow_common::VecWriter out;
  columnar::ColumnarSerializer serializer(out);
  // The serializer is driven directly, one column after the other. Each column is finalized before
  // the next one starts, and the file is finalized last with its row count.
  for (auto [type, value] :
       {std::pair{ColumnType::I64, uint64_t{5}}, std::pair{ColumnType::F64, uint64_t{9}}}) {
    columnar::ColumnSerializer column =
        serializer.start_serialize_column(columnar::name_bytes("n"), type);
    // A raw u64, not a mapped number, for both types. That is enough here, as only the types of
    // the handles are checked and no value is read back.
    const std::vector<uint64_t> values = {value};
    ASSERT_TRUE(column::serialize_column_mappable_to_u64(SerializableColumnIndex::full(),
                                                         SliceIterable<uint64_t>(values), column));
    ASSERT_TRUE(column.finalize());
  }
  ASSERT_TRUE(std::move(serializer).finalize(1));
  auto n = open_columnar(out.take()).read_columns("n");
  ASSERT_TRUE(n.has_value());
  // One lookup returns both columns, in the order of their directory keys, where the type code
  // follows the name.
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ(n->at(0).column_type(), ColumnType::I64);
  EXPECT_EQ(n->at(1).column_type(), ColumnType::F64);
}

TEST(ColumnarReader, DirectoryKeysAreChecked) {
  // Ten filler bytes. The columns are never opened, so only the length matters: a range {0, 10}
  // just fits and {0, 11} is one byte too long.
  const Bytes data(10, 0);
  // Invalid UTF-8 in a name is listed with U+FFFD.
  {
    // The key is the name bytes 'x' and 0xff, the separator 0 and a type code. The byte 0xff is
    // replaced in the listed name by EF BF BD, the UTF-8 form of U+FFFD.
    const Bytes file = file_with_directory(data, {{{'x', 0xff, 0, 1}, {0, 10}}}, 1);
    auto columns = open_columnar(file).iter_columns();
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(columns->next().value()->first, "x\xEF\xBF\xBD");
  }
  struct Case {
    std::vector<std::pair<Bytes, ByteRange>> keys;
    std::string name;  // read_columns of this name
    std::string message;
  };
  // One key fault per case: a type code that is not known, a key with no bytes, and a range that
  // passes the end of the ten data bytes.
  const std::vector<Case> cases = {
      {{{{'q', 0, 9}, {0, 10}}}, "q", "Unknown column code `9`"},
      {{{{}, {0, 10}}}, "", "Empty column name."},
      {{{{'q', 0, 1}, {0, 11}}}, "q", "column byte range outside the column data"},
  };
  for (const Case& c : cases) {
    // The file itself must open, because keys are checked only when columns are looked up or
    // listed.
    const ColumnarReader reader = open_columnar(file_with_directory(data, c.keys, 1));
    auto handles = reader.read_columns(c.name);
    // The empty key is checked through the listing alone, as there is no name to look it up by.
    if (!c.name.empty()) {
      ASSERT_FALSE(handles.has_value());
      EXPECT_EQ(handles.error().to_string(), c.message);
    }
    auto columns = reader.iter_columns();
    ASSERT_TRUE(columns.has_value());
    // iter_columns succeeds and the error comes from the step that reaches the bad key.
    auto first = columns->next();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().to_string(), c.message);
    EXPECT_EQ(first.error().kind, kestrow_common::IoErrorKind::InvalidData);
  }
  // A key of one byte has no name and no separator.
  auto columns = open_columnar(file_with_directory(data, {{{1}, {0, 10}}}, 1)).iter_columns();
  ASSERT_TRUE(columns.has_value());
  auto first = columns->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, kestrow_common::IoErrorKind::InvalidData);
}

TEST(ColumnarReader, DamagedFilesAreErrors) {
  const Bytes good = sample_file();
  // Every cut loses the footer.
  for (size_t len = 0; len < good.size(); ++len) {
    // The cuts run from an empty file to one that lacks just its last byte, and each must be
    // refused at opening.
    auto r = ColumnarReader::open(OwnedBytes::from_vector(Bytes(good.begin(), good.begin() + len)));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().kind, kestrow_common::IoErrorKind::InvalidData);
  }
  Bytes version2 = good;
  // Changes the first of the eight closing bytes from 1 to 2 and leaves the rest of the file as it
  // was.
  version2[version2.size() - 8] = 2;
  auto v2 = ColumnarReader::open(OwnedBytes::from_vector(version2));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().to_string(), "Invalid data");
  // A directory length beyond the bytes in front of the footer.
  Bytes long_dir = good;
  // The size of the whole file is 20 more than the bytes in front of the footer. In a file of 500
  // bytes the directory could have 480 at most, and the length now says 500.
  const uint64_t huge = good.size();
  std::memcpy(long_dir.data() + good.size() - 20, &huge, 8);
  auto long_dir_reader = ColumnarReader::open(OwnedBytes::from_vector(long_dir));
  ASSERT_FALSE(long_dir_reader.has_value());
  EXPECT_EQ(long_dir_reader.error().kind, kestrow_common::IoErrorKind::InvalidData);
}

// A column ends in a u32 length of its front part: the column index of a numerical, boolean, date
// or address column, the dictionary of a Str or Bytes column (whose term ordinals end in their own
// index length, four bytes before). A length beyond the bytes in front of it is InvalidData.
TEST(ColumnarReader, TrailingLengthsBeyondTheColumnAreErrors) {
  // Adds the one type that sample_file does not have, so that all eight column types are covered.
  ColumnarSpec bytes_spec{2, {{"by", ColumnType::Bytes, {{std::string("x")}, {}}}}};
  // The handles are used after the readers they came from are gone, so a handle must keep its
  // bytes alive by itself.
  std::vector<DynamicColumnHandle> handles;
  for (const Bytes& file : {sample_file(), write_columnar(bytes_spec)}) {
    const ColumnarReader reader = open_columnar(file);
    auto columns = reader.iter_columns();
    ASSERT_TRUE(columns.has_value());
    while (auto next = columns->next().value()) handles.push_back(next->second);
  }
  // Seven columns from sample_file and one from bytes_spec. The count guards against a listing
  // that ends early and leaves types untested.
  ASSERT_EQ(handles.size(), 8u);
  for (const DynamicColumnHandle& handle : handles) {
    const Bytes bytes = handle.file_slice().read_bytes().value().to_vector();
    const bool is_bytes =
        handle.column_type() == ColumnType::Str || handle.column_type() == ColumnType::Bytes;
    struct Place {
      size_t end;  // the length's end, counted back from the column's end
      std::string message;
    };
    std::vector<Place> places = {{0, is_bytes ? "damaged column: dictionary longer than the column"
                                              : "damaged column: column index longer than the "
                                                "column"}};
    if (is_bytes) places.push_back({4, "damaged column: column index longer than the column"});
    for (const Place& place : places) {
      // The first byte of the four-byte length. In a column of 100 bytes, end 0 gives 96 and end 4
      // gives 92.
      const size_t at = bytes.size() - place.end - 4;
      uint32_t valid;
      std::memcpy(&valid, bytes.data() + at, 4);
      // The undamaged length must fit in front of its own field. This shows that the position is
      // right before the test overwrites it.
      ASSERT_LE(valid, at);
      // The smallest length that is too long and the largest a u32 can hold. The second would wrap
      // around if a bounds check added to it in 32 bits.
      for (const uint32_t len : {static_cast<uint32_t>(at + 1), UINT32_MAX}) {
        Bytes damaged = bytes;
        std::memcpy(damaged.data() + at, &len, 4);
        const DynamicColumnHandle bad(kestrow_common::FileSlice::from_vector(damaged),
                                      handle.column_type());
        SCOPED_TRACE(::testing::Message() << column_type_name(handle.column_type()) << ", "
                                          << place.end << " from the end, length " << len);
        auto column = bad.open();
        ASSERT_FALSE(column.has_value());
        EXPECT_EQ(column.error().kind, kestrow_common::IoErrorKind::InvalidData);
        EXPECT_EQ(column.error().to_string(), place.message);
        // The lenient path has to refuse the same damage; only the kind of its error is fixed
        // here, not the text.
        auto lenient = bad.open_u64_lenient();
        ASSERT_FALSE(lenient.has_value());
        EXPECT_EQ(lenient.error().kind, kestrow_common::IoErrorKind::InvalidData);
      }
    }
  }
}

TEST(ColumnarReader, CutColumnsAreErrors) {
  const ColumnarReader reader = open_columnar(sample_file());
  auto columns = reader.iter_columns();
  ASSERT_TRUE(columns.has_value());
  while (auto next = columns->next().value()) {
    const DynamicColumnHandle& handle = next->second;
    const Bytes bytes = handle.file_slice().read_bytes().value().to_vector();
    // Cutting at the end makes other bytes the last four, and these are then taken as the length.
    // Some cuts can therefore still open, and the test does not demand an error for each one.
    for (size_t len = 0; len < bytes.size(); ++len) {
      const DynamicColumnHandle cut(
          kestrow_common::FileSlice::from_vector(Bytes(bytes.begin(), bytes.begin() + len)),
          handle.column_type());
      // Both ways of opening must agree on whether a cut column is readable.
      auto column = cut.open();
      auto lenient = cut.open_u64_lenient();
      EXPECT_EQ(column.has_value(), lenient.has_value()) << next->first << " " << len;
      // A cut that still reads as a column must read within its bytes (the sanitizer build
      // checks it).
      if (column) (void)read_rows(*column, reader.num_rows());
    }
  }
}

TEST(DynamicColumn, NumericalCoercion) {
  // The column holds 0 and max. It is stored as U64 only if max is at least INT64_MAX, which holds
  // for both values passed below.
  const auto u64_column = [](uint64_t max) {
    ColumnarSpec spec{2, {{"c", ColumnType::U64, {{uint64_t{0}}, {max}}}}};
    // The reader is a temporary that is gone when the lambda returns, so the opened column has to
    // live without it.
    return open_columnar(write_columnar(spec)).read_columns("c").value().at(0).open().value();
  };
  const auto i64_column = [](int64_t min) {
    ColumnarSpec spec{2, {{"c", ColumnType::I64, {{min}, {int64_t{40}}}}}};
    return open_columnar(write_columnar(spec)).read_columns("c").value().at(0).open().value();
  };
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  {
    // The largest value is exactly INT64_MAX, the last one that fits, so the coercion succeeds.
    // One more, 2^63, makes it give nothing.
    auto c = u64_column(limit).coerce_numerical(NumericalType::I64);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->column_type(), ColumnType::I64);
    EXPECT_EQ(read_rows(*c, 2), (Rows{{int64_t{0}}, {INT64_MAX}}));
  }
  EXPECT_FALSE(u64_column(limit + 1).coerce_numerical(NumericalType::I64).has_value());
  {
    // The smallest value decides here: 0 still fits U64, while -1 below does not.
    auto c = i64_column(0).coerce_numerical(NumericalType::U64);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(read_rows(*c, 2), (Rows{{uint64_t{0}}, {uint64_t{40}}}));
  }
  EXPECT_FALSE(i64_column(-1).coerce_numerical(NumericalType::U64).has_value());
  {
    auto c = i64_column(-3).coerce_numerical(NumericalType::F64);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(read_rows(*c, 2), (Rows{{-3.0}, {40.0}}));
    // A range search through the coerced view maps its bounds back.
    std::vector<uint32_t> rows;
    // The stored integers are -3 and 40. The bounds -3.5 and 39.9 take in the integers -3 to 39,
    // so row 0 matches and row 1 does not.
    c->into_column<double>()->values->get_row_ids_for_value_range({-3.5, 39.9}, {0, 2}, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{0}));
  }
  // Columns that are not I64, U64 or F64 give nothing for every target.
  const ColumnarReader reader = open_columnar(sample_file());
  for (const char* name : {"b", "d", "ip", "s"}) {
    for (NumericalType t : {NumericalType::I64, NumericalType::U64, NumericalType::F64}) {
      EXPECT_FALSE(reader.read_columns(name).value().at(0).open().value().coerce_numerical(t))
          << name;
    }
  }
}

TEST(DynamicColumn, LenientU64Views) {
  const ColumnarReader reader = open_columnar(sample_file());
  // Strips two layers, the result of opening and the optional view inside it, and looks the column
  // up again on each call.
  const auto lenient = [&](const char* name, size_t which = 0) {
    auto c = reader.read_columns(name).value().at(which).open_u64_lenient();
    EXPECT_TRUE(c.has_value() && c->has_value());
    return **c;
  };
  // Text: term ordinals, in the byte order of the terms.
  EXPECT_EQ(lenient("s").values->get_val(0), 1u);
  // The terms a, b and c have the ordinals 0, 1 and 2. Row 0 holds "b" and row 1 holds "a", hence
  // 1 above and 0 here.
  EXPECT_EQ(lenient("s").values->get_val(1), 0u);
  // I64 -1 as its stored order-preserving form.
  EXPECT_EQ(lenient("n").values->get_val(0), uint64_t{INT64_MAX});
  // Signed values are moved up by 2^63 so that they sort correctly as unsigned ones: 7 nanoseconds
  // become 2^63 + 7, just as -1 became 2^63 - 1.
  EXPECT_EQ(lenient("d").first(0), std::optional<uint64_t>((uint64_t{1} << 63) + 7));
  EXPECT_EQ(lenient("ip").first(0), std::optional<uint64_t>(1));
  // Row 1 is false, which is 0 in this view. The column has one value in each row, so the value
  // position equals the row.
  EXPECT_EQ(lenient("b").values->get_val(1), 0u);
}

TEST(Column, FirstValueWithDefault) {
  // Row 2 has two values with the smaller one second, so taking the minimum of a row instead of
  // its first value would be noticed. Rows 1 and 3 are empty and need the default.
  ColumnarSpec spec{
      4, {{"c", ColumnType::U64, {{uint64_t{50}}, {}, {uint64_t{70}, uint64_t{1}}, {}}}}};
  auto column = open_columnar(write_columnar(spec)).read_columns("c").value().at(0).open().value();
  // The writer stores these small U64 values as I64, hence the int64_t column. The default is
  // given in the u64 form and comes back unmapped as 3.
  const auto values = column.into_column<int64_t>()->as_u64_column().first_or_default_values(3);
  EXPECT_EQ(values->num_vals(), 4u);
  // -1 only marks the rows that expect the default. A real first value is expected in mapped form,
  // so 50 becomes 2^63 + 50.
  const int64_t firsts[] = {50, -1, 70, -1};
  for (uint32_t row = 0; row < 4; ++row) {
    const uint64_t expected =
        firsts[row] < 0 ? 3 : column_values::monotonic_mapping::to_u64(firsts[row]);
    EXPECT_EQ(values->get_val(row), expected) << row;
  }
  // The fallback is not a bound: the minimum is the smallest stored value.
  EXPECT_EQ(values->min_value(), column_values::monotonic_mapping::to_u64(int64_t{1}));

  // The same rule for a column with at most one value per row, reached through the lenient view.
  // The empty row 1 gives 0, although the minimum stays above 0.
  ColumnarSpec optional{3, {{"o", ColumnType::I64, {{int64_t{5}}, {}, {int64_t{6}}}}}};
  auto o =
      open_columnar(write_columnar(optional)).read_columns("o").value().at(0).open_u64_lenient();
  const auto first = (**o).first_or_default_values(0);
  EXPECT_EQ(first->num_vals(), 3u);
  EXPECT_EQ(first->get_val(1), 0u);
  EXPECT_GT(first->min_value(), 0u);
}

}  // namespace
}  // namespace kestrow_columnar
