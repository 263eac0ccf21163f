// The columnar writer: file bytes without columns, key order, cardinality and numerical type
// decisions, dictionaries, row mappings, sort order, names with the byte 0, and a round trip of
// random columns of every type and cardinality through the reader.
#include <gtest/gtest.h>

#include <cstring>

#include "columnar_model.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/logging.h"

namespace kestrow_columnar {
namespace {

using namespace kestrow_columnar::testing;

// The mapping, if given, holds the new row id at the position of each old one. Without it the rows
// keep their order.
Bytes serialize(ColumnarWriter& writer, uint32_t num_rows,
                std::optional<std::span<const uint32_t>> mapping = std::nullopt) {
  kestrow_common::VecWriter out;
  EXPECT_TRUE(writer.serialize(num_rows, mapping, out).has_value());
  return out.take();
}

// The column is returned after the local reader is gone, so it must not depend on it. The name
// must have exactly one column: with two types under one name, the size check fails.
DynamicColumn open_only_column(const Bytes& file, std::string_view name) {
  const ColumnarReader reader = open_columnar(file);
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  EXPECT_EQ(handles->size(), 1u) << name;
  auto column = handles->at(0).open();
  EXPECT_TRUE(column.has_value());
  return std::move(*column);
}

// Lowest byte first: 7 gives 07 00 00 00.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Spells out the whole file byte by byte, so a change to the format shows up here even if writer
// and reader change together.
TEST(ColumnarWriter, FileWithoutColumns) {
  for (uint32_t num_rows : {0u, 7u}) {
    ColumnarWriter writer;
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};  // the empty directory table
    // The directory length in eight bytes: the table above has 32 bytes. The row count and the
    // eight closing bytes follow.
    for (uint8_t b : {32, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
    for (uint8_t b : le32(num_rows)) expected.push_back(b);
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42}) expected.push_back(b);
    EXPECT_EQ(serialize(writer, num_rows), expected);
    // Opens the bytes written by hand, not the writer's output, so the reader is checked against
    // the same fixed layout.
    EXPECT_EQ(open_columnar(expected).num_rows(), num_rows);
  }
}

TEST(ColumnarWriter, KeysSortByNameThenType) {
  // The calls come in neither name nor type order, so the order of the keys must come from the
  // writer. Text and numbers under the name "a" become two columns.
  ColumnarWriter writer;
  writer.record_str(0, "a", "x");
  writer.record_numerical(0, "ab", NumericalValue::i64(1));
  writer.record_numerical(0, "a", NumericalValue::i64(2));
  const Bytes file = serialize(writer, 1);
  // The directory is the RangeSSTable in front of the 20-byte footer.
  uint64_t dir_len;
  // The directory length is the first field of the footer, 20 bytes from the end. The directory
  // ends where the footer starts, so its own start is that many bytes further back.
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  const Bytes dir(file.end() - 20 - static_cast<ptrdiff_t>(dir_len), file.end() - 20);
  auto directory = kestrow_sstable::Dictionary<kestrow_sstable::RangeSSTable>::from_bytes(
      kestrow_common::OwnedBytes::from_vector(dir));
  ASSERT_TRUE(directory.has_value());
  auto stream = directory->stream();
  ASSERT_TRUE(stream.has_value());
  std::vector<Bytes> keys;
  while (stream->advance()) keys.emplace_back(stream->key().begin(), stream->key().end());
  // A key is the name, a byte 0 and the type code, here 0 for I64 and 4 for Str. The separator
  // sorts below any byte a name may have, so both keys of "a" come before "ab".
  EXPECT_EQ(keys, (std::vector<Bytes>{{'a', 0, 0}, {'a', 0, 4}, {'a', 'b', 0, 0}}));
}

TEST(ColumnarWriter, CardinalityFollowsTheRecordedRows) {
  struct Case {
    std::vector<std::pair<uint32_t, uint64_t>> records;  // (row, value)
    uint32_t num_rows;
    Cardinality cardinality;
  };
  // The gaps lie at the start, in the middle and at the end, since the writer learns of a missing
  // row in different ways: from a later row id, or only from num_rows when it serializes. The last
  // case has both gaps and a row of two values, and Multivalued wins.
  const std::vector<Case> cases = {
      {{{0, 1}, {1, 2}, {2, 3}}, 3, Cardinality::Full},
      {{{1, 2}, {2, 3}}, 3, Cardinality::Optional},  // first row without a value
      {{{0, 1}, {2, 3}}, 3, Cardinality::Optional},  // a row skipped
      {{{0, 1}, {1, 2}}, 3, Cardinality::Optional},  // last row without a value
      {{{0, 1}, {1, 2}, {1, 5}, {2, 3}}, 3, Cardinality::Multivalued},
      {{{1, 2}, {1, 5}}, 4, Cardinality::Multivalued},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    Rows expected(c.num_rows);
    for (auto [row, v] : c.records) {
      writer.record_numerical(row, "n", NumericalValue::u64(v));
      // Recorded as u64 but small, so the column is stored as I64, and the expected value must be
      // the int64_t alternative to compare equal.
      expected[row].emplace_back(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    }
    const DynamicColumn column = open_only_column(serialize(writer, c.num_rows), "n");
    EXPECT_EQ(column.column_index().get_cardinality(), c.cardinality);
    EXPECT_EQ(read_rows(column, c.num_rows), expected);
  }
  // A declared column without values: Optional over its rows, Full without rows.
  for (uint32_t num_rows : {5u, 0u}) {
    ColumnarWriter writer;
    // The declaration alone creates the column. A name that was neither declared nor given a value
    // does not appear in the file.
    writer.record_column_type("d", ColumnType::DateTime, false);
    const DynamicColumn column = open_only_column(serialize(writer, num_rows), "d");
    EXPECT_EQ(column.column_type(), ColumnType::DateTime);
    EXPECT_EQ(column.column_index().get_cardinality(),
              num_rows > 0 ? Cardinality::Optional : Cardinality::Full);
  }
}

TEST(ColumnarWriter, NumericalTypeDecision) {
  // 2^63, the first value that int64_t cannot hold.
  const uint64_t big = uint64_t{1} << 63;
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
    Rows rows;
  };
  // A negative value and a small unsigned one share I64. A single 2^63 - 1 gives U64, the same
  // limit that stored_type uses. 2^63 together with -1 fits neither integer type, so both become
  // doubles, and 2^63 is a power of two that a double holds exactly.
  const std::vector<Case> cases = {
      {{NumericalValue::i64(-1), NumericalValue::u64(5)},
       ColumnType::I64,
       {{int64_t{-1}}, {int64_t{5}}}},
      {{NumericalValue::u64(big - 1)}, ColumnType::U64, {{big - 1}}},
      {{NumericalValue::u64(big), NumericalValue::i64(-1)},
       ColumnType::F64,
       {{9223372036854775808.0}, {-1.0}}},
      {{NumericalValue::f64(1.5), NumericalValue::f64(-0.0)}, ColumnType::F64, {{1.5}, {-0.0}}},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    for (uint32_t row = 0; row < c.values.size(); ++row)
      writer.record_numerical(row, "x", c.values[row]);
    const DynamicColumn column =
        open_only_column(serialize(writer, static_cast<uint32_t>(c.values.size())), "x");
    EXPECT_EQ(column.column_type(), c.type);
    EXPECT_EQ(read_rows(column, static_cast<uint32_t>(c.values.size())), c.rows);
  }
}

TEST(ColumnarWriter, ForcedTypesAndDeclarationsAreChecked) {
  // Runs f and returns the text of the assertion it fails with. If nothing is thrown the result is
  // empty and does not match the expected text.
  const auto failure_text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const kestrow::AssertionFailure& e) {
      return e.text();
    }
    return "";
  };
  // The declaration comes first, so the later value is the one refused, and the text names both
  // the forced type and the value.
  EXPECT_EQ(failure_text([] {
              ColumnarWriter w;
              w.record_column_type("u", ColumnType::U64, false);
              w.record_numerical(0, "u", NumericalValue::i64(-3));
            }),
            "Input type forbidden. This column has been forced to type U64, received I64(-3)");
  // The same conflict in the other order: the value is already stored, so the declaration fails.
  EXPECT_EQ(failure_text([] {
              ColumnarWriter w;
              w.record_numerical(0, "u", NumericalValue::i64(-3));
              w.record_column_type("u", ColumnType::U64, false);
            }),
            "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  EXPECT_EQ(failure_text([] {
              ColumnarWriter w;
              w.record_column_type("b", ColumnType::Bool, true);
            }),
            "sort_values_within_row is only allowed for Bytes and Str columns");
  // A column forced to F64 stays F64.
  ColumnarWriter w;
  w.record_column_type("f", ColumnType::F64, false);
  // 2.0 is a whole number, and the column must still not turn into an integer one.
  w.record_numerical(0, "f", NumericalValue::f64(2.0));
  EXPECT_EQ(open_only_column(serialize(w, 1), "f").column_type(), ColumnType::F64);
}

TEST(ColumnarWriter, DictionariesAndSortingWithinRows) {
  {
    ColumnarWriter writer;
    writer.record_str(0, "s", "b");
    writer.record_str(1, "s", "a");
    writer.record_str(2, "s", "b");
    const Bytes file = serialize(writer, 3);
    const DynamicColumn column = open_only_column(file, "s");
    // Terms are stored once each and in byte order, whatever the order of recording: "b", "a", "b"
    // gives the terms a and b and the ordinals 1, 0, 1.
    EXPECT_EQ(column.as_str()->bytes.terms().value(), (std::vector<Bytes>{{'a'}, {'b'}}));
    auto ords = open_columnar(file).read_columns("s").value().at(0).open_u64_lenient();
    ASSERT_TRUE(ords.has_value() && ords->has_value());
    EXPECT_EQ((**ords).values->get_val(0), 1u);
    EXPECT_EQ((**ords).values->get_val(1), 0u);
    EXPECT_EQ((**ords).values->get_val(2), 1u);
  }
  // Row 0 records "b" and then "a", whose ordinals are 1 and 0. With the flag the row is stored as
  // 0, 1; without it the recording order 1, 0 stays.
  for (bool sorted : {true, false}) {
    ColumnarWriter writer;
    writer.record_column_type("t", ColumnType::Str, sorted);
    writer.record_str(0, "t", "b");
    writer.record_str(0, "t", "a");
    const DynamicColumn column = open_only_column(serialize(writer, 1), "t");
    const Column<uint64_t>& ords = column.as_str()->bytes.term_ord_column;
    EXPECT_EQ(ords.values->get_val(0), sorted ? 0u : 1u);
    EXPECT_EQ(ords.values->get_val(1), sorted ? 1u : 0u);
  }
  // Values longer than 65,535 bytes are kept as their first 65,535 bytes.
  ColumnarWriter writer;
  Bytes long_a(70'000, 'x');
  Bytes long_b = long_a;
  // The two values differ only in byte 70,000, beyond the part that is kept. They become the same
  // term, so the dictionary has one entry and both rows have the ordinal 0.
  long_b.back() = 'y';
  writer.record_bytes(0, "b", long_a);
  writer.record_bytes(1, "b", long_b);
  const DynamicColumn column = open_only_column(serialize(writer, 2), "b");
  ASSERT_EQ(column.column_type(), ColumnType::Bytes);
  EXPECT_EQ(column.as_bytes()->terms().value(), (std::vector<Bytes>{Bytes(65'535, 'x')}));
  EXPECT_EQ(column.as_bytes()->term_ord_column.values->get_val(1), 0u);
}

TEST(ColumnarWriter, RowMappingReordersRows) {
  ColumnarWriter writer;
  writer.record_numerical(0, "n", NumericalValue::i64(10));
  writer.record_numerical(1, "n", NumericalValue::i64(11));
  writer.record_numerical(1, "n", NumericalValue::i64(-11));
  writer.record_numerical(2, "n", NumericalValue::i64(12));
  writer.record_str(0, "s", "zero");
  writer.record_str(2, "s", "two");
  // Indexed by the old row: row 0 moves to 2, row 1 to 0 and row 2 to 1.
  const std::vector<uint32_t> old_to_new = {2, 0, 1};
  const Bytes file = serialize(writer, 3, old_to_new);
  // The values of old row 1 move together and keep their order, 11 before -11.
  EXPECT_EQ(read_rows(open_only_column(file, "n"), 3),
            (Rows{{int64_t{11}, int64_t{-11}}, {int64_t{12}}, {int64_t{10}}}));
  // Old row 1 has no text, so the empty row moves to position 0 with it.
  EXPECT_EQ(read_rows(open_only_column(file, "s"), 3),
            (Rows{{}, {std::string("two")}, {std::string("zero")}}));
}

TEST(ColumnarWriter, SortOrder) {
  ColumnarWriter writer;
  // Row 1 gets no value for "k", so the results below also fix where a row without a value goes.
  writer.record_numerical(0, "k", NumericalValue::f64(3.0));
  writer.record_numerical(2, "k", NumericalValue::f64(1.0));
  writer.record_numerical(2, "k", NumericalValue::f64(-9.0));  // only the first value counts
  writer.record_datetime(0, "d", DateTime::from_timestamp_nanos(5));
  writer.record_datetime(1, "d", DateTime::from_timestamp_nanos(-5));
  writer.record_str(0, "s", "x");
  // Row 1 without a value comes before 1.0 and 3.0, and reversing puts it last. In "d" such rows
  // stand between -5 and 5, so in these cases a missing value sorts as zero would.
  EXPECT_EQ(writer.sort_order("k", 3, false), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(writer.sort_order("k", 3, true), (std::vector<uint32_t>{0, 2, 1}));
  // Equal keys keep increasing row order in both directions.
  EXPECT_EQ(writer.sort_order("d", 4, false), (std::vector<uint32_t>{1, 2, 3, 0}));
  // Rows 2 and 3 have no value and tie. Turning the result for the other direction around would
  // give 3 before 2, so descending order needs a comparison of its own that leaves ties alone.
  EXPECT_EQ(writer.sort_order("d", 4, true), (std::vector<uint32_t>{0, 2, 3, 1}));
  // A text column gives no order, and neither does an unknown name. Both return an empty list, not
  // an error.
  EXPECT_TRUE(writer.sort_order("s", 3, false).empty());
  EXPECT_TRUE(writer.sort_order("missing", 3, false).empty());
}

TEST(ColumnarWriter, NamesWithTheByteZeroAreRefused) {
  // Must exist before the first refused name is recorded, or its warning would not be counted.
  kestrow_common::logging::LogCapture capture;
  ColumnarWriter writer;
  // The length is needed to keep the byte 0, as the string would otherwise end after "a". The name
  // "a0b" below has the digit 0 and is an ordinary name.
  const std::string bad("a\0b", 3);
  writer.record_str(0, "a0b", "kept");
  writer.record_str(1, bad, "dropped");
  writer.record_bytes(1, bad, Bytes{1});
  writer.record_numerical(1, bad, NumericalValue::i64(1));
  writer.record_bool(1, bad, true);
  writer.record_datetime(1, bad, DateTime::from_timestamp_nanos(1));
  writer.record_ip_addr(1, bad, Ipv6Addr::loopback());
  // A declaration is refused like a value. With the six recording calls above it makes seven, each
  // logging one warning.
  writer.record_column_type(bad, ColumnType::U64, false);
  const Bytes file = serialize(writer, 2);
  auto columns = open_columnar(file).iter_columns();
  ASSERT_TRUE(columns.has_value());
  std::vector<std::string> names;
  while (auto next = columns->next().value()) names.push_back(next->first);
  // None of the refused calls may leave a column behind, not even an empty one.
  EXPECT_EQ(names, (std::vector<std::string>{"a0b"}));
  EXPECT_EQ(read_rows(open_only_column(file, "a0b"), 2), (Rows{{std::string("kept")}, {}}));
  size_t warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == spdlog::level::warn;
  EXPECT_EQ(warnings, 7u);
}

TEST(ColumnarWriter, MemoryFigure) {
  ColumnarWriter writer;
  // Seven arenas of one page and six tables of four buckets.
  EXPECT_EQ(writer.mem_usage(), 7u * 1'048'576 + 8u * 24);
  // Ten names take turns, so each text column gets 100 different strings and a dictionary of its
  // own.
  for (uint32_t row = 0; row < 1000; ++row) {
    writer.record_str(row, "s" + std::to_string(row % 10), std::to_string(row));
  }
  // Ten dictionaries, a larger string table, the same pages.
  EXPECT_GT(writer.mem_usage(), 7u * 1'048'576 + 8u * 24 + 8u * 10 * 4);
}

TEST(ColumnarWriter, RandomColumnsOfEveryTypeAndCardinalityRoundTrip) {
  // The fixed seed makes each run draw the same columns, so a failure can be repeated.
  ValueGen gen(20240);
  for (int trial = 0; trial < 12; ++trial) {
    ColumnarSpec spec;
    // The first trial has no rows, the next eight have 1 to 300, and the last three can have up to
    // 70,000.
    spec.num_rows =
        trial == 0 ? 0 : static_cast<uint32_t>(1 + gen.rng()() % (trial < 9 ? 300 : 70'000));
    int n = 0;
    // Eight types in three shapes give 24 columns, each with a name of its own, so a lookup must
    // return a single handle.
    for (ColumnType kind : ALL_TYPES) {
      for (Cardinality shape :
           {Cardinality::Full, Cardinality::Optional, Cardinality::Multivalued}) {
        spec.columns.push_back(
            {"c" + std::to_string(n++), kind, gen.rows(kind, spec.num_rows, shape)});
      }
    }
    const Bytes file = write_columnar(spec);
    const ColumnarReader reader = open_columnar(file);
    ASSERT_EQ(reader.num_rows(), spec.num_rows);
    size_t listed = 0;
    auto all = reader.iter_columns();
    ASSERT_TRUE(all.has_value());
    while (all->next().value()) ++listed;
    size_t with_values = 0;
    for (const ColumnSpec& c : spec.columns) {
      bool any = false;
      for (const auto& r : c.rows) any = any || !r.empty();
      // Counts the columns that got at least one value; a bool adds 0 or 1.
      with_values += any;
      auto handles = reader.read_columns(c.name);
      ASSERT_TRUE(handles.has_value());
      // The writer never heard of a column whose rows are all empty, so no handle is expected.
      // Without rows, as in the first trial, this holds for all 24 columns.
      if (!any) {
        EXPECT_TRUE(handles->empty()) << c.name;
        continue;
      }
      ASSERT_EQ(handles->size(), 1u) << c.name;
      // The recorded kind is not always the stored one: a U64 column with only small values is I64
      // in the file, and the expected rows below are converted to match.
      ASSERT_EQ(handles->at(0).column_type(), stored_type(c)) << c.name;
      auto column = handles->at(0).open();
      ASSERT_TRUE(column.has_value()) << column.error().to_string();
      EXPECT_EQ(column->column_index().get_cardinality(), expected_cardinality(c.rows)) << c.name;
      EXPECT_EQ(read_rows(*column, spec.num_rows), convert_rows(c.rows, stored_type(c)))
          << c.name << " rows " << spec.num_rows;
    }
    // The lookups by name would not notice an extra column in the file, but this comparison of the
    // counts does.
    EXPECT_EQ(listed, with_values);
  }
}

}  // namespace
}  // namespace kestrow_columnar
