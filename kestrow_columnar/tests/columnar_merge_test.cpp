// The columnar merge: random inputs merged in both row orders against a plain in-memory merge, and
// the cases where grouping, type settling, deletes and required columns decide the result.
#include <gtest/gtest.h>

#include "columnar_model.h"
#include "kestrow_columnar/merge/column_index_merge.h"

namespace kestrow_columnar {
namespace {

using namespace kestrow_columnar::testing;
using columnar::MergeRowOrder;
using columnar::RowAddr;
using columnar::ShuffledMergeOrder;
using columnar::StackMergeOrder;
using columnar::merge::RequiredColumn;

// One merge input as the random test builds it: the spec is written to a file for the merge under
// test, and the same spec feeds expected_merge, so both sides start from equal data.
struct Input {
  ColumnarSpec spec;
  // One flag per row, true for a row that is kept; nullopt means the input has no deletes.
  // expected_merge ignores the flags in a stacked merge, where each row is copied.
  std::optional<std::vector<bool>> alive;  // Shuffled merges only
};

// Builds the read-only set a merge order takes, with bit i set when alive[i] is true. The size is
// the set's bound, so {false, true} gives a set over rows 0 and 1 that holds just 1.
kestrow_common::ReadOnlyBitSet bitset_of(const std::vector<bool>& alive) {
  auto set = kestrow_common::BitSet::with_max_value(static_cast<uint32_t>(alive.size()));
  for (uint32_t i = 0; i < alive.size(); ++i) {
    if (alive[i]) set.insert(i);
  }
  // The writable set becomes a read-only one by a round trip through its serialized bytes.
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(set.serialize(bytes));
  return kestrow_common::ReadOnlyBitSet::open(kestrow_common::OwnedBytes::from_vector(bytes));
}

// The outcome of one merge. Look at status before file: after an error the bytes are whatever the
// writer had received by then.
struct Merged {
  kestrow_common::IoResult<void> status;
  Bytes file;
};

// Runs the merge under test over serialized files. The position of a file in the list is the input
// number that the row addresses and alive bitsets of the order refer to.
Merged merge(const std::vector<Bytes>& files, const MergeRowOrder& order,
             const std::vector<RequiredColumn>& required = {}) {
  std::vector<ColumnarReader> readers;
  for (const Bytes& f : files) readers.push_back(open_columnar(f));
  // Pointers are taken in a second loop, once readers has stopped growing; a push_back that
  // reallocates would leave earlier pointers dangling.
  std::vector<const ColumnarReader*> ptrs;
  for (const auto& r : readers) ptrs.push_back(&r);
  kestrow_common::VecWriter out;
  auto status = columnar::merge_columnar(ptrs, required, order, out);
  return {status, out.take()};
}

// The new row list of a Shuffled merge: every alive row of every input, in a random order.
ShuffledMergeOrder shuffled_order(const std::vector<Input>& inputs, std::mt19937_64& rng) {
  ShuffledMergeOrder order;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const auto& alive = inputs[i].alive;
    for (uint32_t r = 0; r < inputs[i].spec.num_rows; ++r) {
      if (!alive || (*alive)[r]) order.new_row_id_to_old_row_id.push_back({i, r});
    }
    // An entry is pushed for each input, nullopt included, so that alive_bitsets[i] stays the
    // entry of input i. The set covers the same rows that the loop above put in the list.
    order.alive_bitsets.push_back(alive ? std::optional(bitset_of(*alive)) : std::nullopt);
  }
  std::shuffle(order.new_row_id_to_old_row_id.begin(), order.new_row_id_to_old_row_id.end(), rng);
  return order;
}

// What one merged column must read back as: rows is indexed by new row id, and an empty inner list
// is a row without a value. The terms stay empty for other column types.
struct ExpectedColumn {
  ColumnType type;
  Rows rows;
  std::set<std::string> terms;  // bytes and text columns
};
using ExpectedFile = std::map<std::pair<std::string, ColumnTypeCategory>, ExpectedColumn>;

// The merge done the plain way: per (name, category), the surviving inputs' columns, one type for
// all, the rows in the new order.
ExpectedFile expected_merge(const std::vector<Input>& inputs, const MergeRowOrder& order) {
  // Slot i belongs to input i. It is null when that input lacks the column or when none of its
  // surviving rows has a value, so such a column has no say in the merged type.
  struct Group {
    std::vector<const ColumnSpec*> columns;
  };
  // The map's key order, name first and then category, is also the order in which expect_file
  // demands the columns of the merged file.
  std::map<std::pair<std::string, ColumnTypeCategory>, Group> groups;
  const ShuffledMergeOrder* shuffled = order.shuffled();
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const ColumnSpec& c : inputs[i].spec.columns) {
      auto& group = groups[{c.name, columnar::column_type_category(stored_type(c))}];
      // Runs again for each input that has the column; once the vector has its full size the call
      // changes nothing, so slots filled earlier keep their pointers.
      group.columns.resize(inputs.size(), nullptr);
      bool survives = false;
      for (uint32_t r = 0; r < c.rows.size(); ++r) {
        // In a stacked merge shuffled is null and each row counts as alive, whatever flags the
        // input carries.
        const bool alive = !shuffled || !inputs[i].alive || (*inputs[i].alive)[r];
        survives = survives || (alive && !c.rows[r].empty());
      }
      if (survives) group.columns[i] = &c;
    }
  }
  ExpectedFile expected;
  for (const auto& [key, group] : groups) {
    std::set<ColumnType> types;
    // The two flags matter only when the inputs disagree on the type. They are cleared by any
    // value of a contributing column, including values in its deleted rows, since the loop below
    // does not look at the alive flags.
    bool fits_signed = true;
    bool fits_unsigned = true;
    for (const ColumnSpec* c : group.columns) {
      if (c == nullptr) continue;
      const ColumnType t = stored_type(*c);
      types.insert(t);
      for (const auto& row : convert_rows(c->rows, t)) {
        for (const Val& v : row) {
          if (const auto* i = std::get_if<int64_t>(&v); i && *i < 0) fits_unsigned = false;
          // INT64_MAX itself already counts as too large for I64, hence >= and not >.
          // NumericalTypesSettle pins this edge: U64 values 0 and INT64_MAX merged with I64 values
          // 0 and 3 give U64.
          if (const auto* u = std::get_if<uint64_t>(&v); u && *u >= uint64_t{INT64_MAX}) {
            fits_signed = false;
          }
          if (std::holds_alternative<double>(v)) fits_signed = fits_unsigned = false;
        }
      }
    }
    // Each input's column lost its values to deletes or had none, so the merged file must not list
    // the column at all.
    if (types.empty()) continue;
    // A single type is kept as it is. Otherwise I64 is tried first, then U64, then F64: -5 with 20
    // gives I64, while -1 with 2^63 rules out both integer types and gives F64.
    const ColumnType type = types.size() == 1 ? *types.begin()
                            : fits_signed     ? ColumnType::I64
                            : fits_unsigned   ? ColumnType::U64
                                              : ColumnType::F64;
    ExpectedColumn column{type, {}, {}};
    // Appends one merged row. An input without the column still adds an empty row, which keeps the
    // positions in rows equal to the new row ids.
    const auto add_row = [&](size_t input, uint32_t row) {
      const ColumnSpec* c = group.columns[input];
      column.rows.push_back(c ? convert_rows({c->rows[row]}, type)[0] : std::vector<Val>{});
    };
    if (order.stack()) {
      for (size_t i = 0; i < inputs.size(); ++i) {
        for (uint32_t r = 0; r < inputs[i].spec.num_rows; ++r) add_row(i, r);
      }
    } else {
      for (const RowAddr& a : shuffled->new_row_id_to_old_row_id) add_row(a.segment_ord, a.row_id);
    }
    // Terms of the rows that survive, plus every term of the inputs without deletes.
    for (size_t i = 0; i < inputs.size(); ++i) {
      const ColumnSpec* c = group.columns[i];
      // The type test also protects the std::get below, which throws on a value that is not a
      // string.
      if (c == nullptr || (type != ColumnType::Str && type != ColumnType::Bytes)) continue;
      for (uint32_t r = 0; r < c->rows.size(); ++r) {
        if (shuffled && inputs[i].alive && !(*inputs[i].alive)[r]) continue;
        for (const Val& v : c->rows[r]) column.terms.insert(std::get<std::string>(v));
      }
    }
    expected.emplace(key, std::move(column));
  }
  return expected;
}

// Walks the file's columns and the expected map in step, so a missing, extra or misplaced column
// fails as well as a wrong value. A failed ASSERT leaves this function only; the calling test goes
// on.
void expect_file(const Bytes& file, uint32_t num_rows, const ExpectedFile& expected) {
  const ColumnarReader reader = open_columnar(file);
  ASSERT_EQ(reader.num_rows(), num_rows);
  auto columns = reader.iter_columns();
  ASSERT_TRUE(columns.has_value());
  auto want = expected.begin();
  while (auto next = columns->next().value()) {
    ASSERT_NE(want, expected.end()) << "unexpected column " << next->first;
    const auto& [name, handle] = *next;
    EXPECT_EQ(name, want->first.first);
    ASSERT_EQ(handle.column_type(), want->second.type) << name;
    auto column = handle.open();
    ASSERT_TRUE(column.has_value()) << column.error().to_string();
    EXPECT_EQ(read_rows(*column, num_rows), want->second.rows) << name;
    if (const BytesColumn* b = column->bytes_or_str()) {
      std::set<std::string> terms;
      const auto stored_terms = b->terms();
      ASSERT_TRUE(stored_terms.has_value());
      for (const Bytes& t : *stored_terms) terms.emplace(t.begin(), t.end());
      EXPECT_EQ(terms, want->second.terms) << name;
      // The set above would hide a term stored twice; comparing the dictionary's own count with
      // the set's size brings it out.
      EXPECT_EQ(b->num_terms(), terms.size());
    }
    ++want;
  }
  // Columns that were expected but never came from the file leave the iterator short of the end.
  EXPECT_EQ(want, expected.end());
}

TEST(ColumnarMerge, RandomInputsInBothOrdersMatchAPlainMerge) {
  // A fixed seed makes the sequence of cases repeat from run to run. Adding or reordering a draw
  // from rng changes all the cases after it.
  ValueGen gen(106);
  auto& rng = gen.rng();
  const std::vector<std::string> names = {"a", "ab", "b"};
  for (int trial = 0; trial < 60; ++trial) {
    // Between 0 and 4 inputs, so merging nothing at all is among the cases.
    std::vector<Input> inputs(rng() % 5);
    for (Input& input : inputs) {
      input.spec.num_rows = static_cast<uint32_t>(rng() % 4 == 0 ? 0 : rng() % 150);
      std::set<std::pair<std::string, ColumnTypeCategory>> used;
      for (int c = 0; c < 4; ++c) {
        const std::string& name = names[rng() % names.size()];
        const ColumnType kind = ALL_TYPES[rng() % 8];
        // A name may recur in one input only under another category. expected_merge has one slot
        // per input in a group, and a second column there would overwrite the first.
        if (!used.insert({name, columnar::column_type_category(kind)}).second) continue;
        const auto shape = static_cast<Cardinality>(rng() % 3);
        input.spec.columns.push_back({name, kind, gen.rows(kind, input.spec.num_rows, shape)});
      }
      if (rng() % 2 == 0) {
        std::vector<bool> alive(input.spec.num_rows);
        // About one in eight of the inputs with deletes loses all its rows, which exercises the
        // dropping of whole columns; in the others about 7 rows in 10 stay alive.
        const bool none_alive = rng() % 8 == 0;
        for (size_t r = 0; r < alive.size(); ++r) alive[r] = !none_alive && rng() % 10 < 7;
        input.alive = alive;
      }
    }
    std::vector<Bytes> files;
    for (const Input& input : inputs) files.push_back(write_columnar(input.spec));
    std::vector<uint32_t> counts;
    for (const Input& input : inputs) counts.push_back(input.spec.num_rows);

    // Both orders merge the same files. The alive flags drawn above take effect only in the
    // shuffled merge.
    const MergeRowOrder stack(StackMergeOrder::stack_from_num_rows(counts));
    const Merged stacked = merge(files, stack);
    ASSERT_TRUE(stacked.status.has_value()) << stacked.status.error().to_string();
    expect_file(stacked.file, stack.num_rows(), expected_merge(inputs, stack));

    const MergeRowOrder shuffled(shuffled_order(inputs, rng));
    const Merged merged = merge(files, shuffled);
    ASSERT_TRUE(merged.status.has_value()) << merged.status.error().to_string();
    expect_file(merged.file, shuffled.num_rows(), expected_merge(inputs, shuffled));
  }
}

// Reads the first column stored under the name; at(0) throws if there is none, so a dropped column
// shows up as an exception and not as a wrong cardinality.
Cardinality merged_cardinality(const Bytes& file, std::string_view name) {
  return open_columnar(file)
      .read_columns(name)
      .value()
      .at(0)
      .open()
      .value()
      .column_index()
      .get_cardinality();
}

// One row per entry, with nullopt for a row without a value. A row never gets two values, so these
// rows cannot make a Multivalued column.
Rows u64_rows(std::initializer_list<std::optional<uint64_t>> values) {
  Rows rows;
  for (const auto& v : values) rows.push_back(v ? std::vector<Val>{*v} : std::vector<Val>{});
  return rows;
}

TEST(ColumnarMerge, CardinalityAfterMerge) {
  const uint64_t big = uint64_t{1} << 63;  // keeps the columns U64
  const Bytes full = write_columnar({2, {{"f", ColumnType::U64, u64_rows({big, big + 1})}}});
  const Bytes other = write_columnar({3, {{"g", ColumnType::U64, u64_rows({big, big, big})}}});
  const Bytes optional =
      write_columnar({3, {{"f", ColumnType::U64, u64_rows({big, std::nullopt, big})}}});
  const MergeRowOrder two_stacked(
      StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{2, 3}));
  // Full where present, absent from a non-empty input: Optional when stacked.
  const Merged m1 = merge({full, other}, two_stacked);
  // The result has 5 rows: f has values in rows 0 and 1 only, g in rows 2 to 4 only.
  EXPECT_EQ(merged_cardinality(m1.file, "f"), Cardinality::Optional);
  EXPECT_EQ(merged_cardinality(m1.file, "g"), Cardinality::Optional);
  // Full in every input, no row dropped: Full; with deletes still Full.
  const Merged m2 =
      merge({full, full},
            MergeRowOrder(StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{2, 2})));
  EXPECT_EQ(merged_cardinality(m2.file, "f"), Cardinality::Full);
  ShuffledMergeOrder deleting;
  // New row 0 is row 0 of input 1 (big) and new row 1 is row 1 of input 0 (big + 1). The bitsets
  // must name the same survivors as this list: row 1 of input 0 and row 0 of input 1.
  deleting.new_row_id_to_old_row_id = {{1, 0}, {0, 1}};
  deleting.alive_bitsets = {bitset_of({false, true}), bitset_of({true, false})};
  const Merged m3 = merge({full, full}, MergeRowOrder(deleting));
  EXPECT_EQ(merged_cardinality(m3.file, "f"), Cardinality::Full);
  EXPECT_EQ(read_rows(open_columnar(m3.file).read_columns("f").value().at(0).open().value(), 2),
            u64_rows({big, big + 1}));
  // An Optional column whose deleted rows were the rows without a value becomes Full.
  ShuffledMergeOrder drop_empty;
  drop_empty.new_row_id_to_old_row_id = {{0, 2}, {0, 0}};
  drop_empty.alive_bitsets = {bitset_of({true, false, true})};
  const Merged m4 = merge({optional}, MergeRowOrder(drop_empty));
  EXPECT_EQ(merged_cardinality(m4.file, "f"), Cardinality::Full);
  // A Multivalued column whose surviving rows hold one value each is no longer Multivalued.
  ColumnarSpec multi{
      3, {{"m", ColumnType::Str, {{std::string("x"), std::string("y")}, {std::string("z")}, {}}}}};
  ShuffledMergeOrder keep_second;
  // Keeps the row with z and the row without a value. That leaves at most one value per row with a
  // gap, hence Optional and not Full.
  keep_second.new_row_id_to_old_row_id = {{0, 1}, {0, 2}};
  keep_second.alive_bitsets = {bitset_of({false, true, true})};
  const Merged m5 = merge({write_columnar(multi)}, MergeRowOrder(keep_second));
  EXPECT_EQ(merged_cardinality(m5.file, "m"), Cardinality::Optional);
  // A term used only by deleted rows leaves the dictionary; the others are numbered 0, 1, ...
  const auto dict = open_columnar(m5.file).read_columns("m").value().at(0).open().value();
  EXPECT_EQ(dict.as_str()->bytes.terms().value(), (std::vector<Bytes>{{'z'}}));
  // In the input z sorts after x and y; once those two are gone its ordinal has to be rewritten to
  // 0.
  EXPECT_EQ(dict.as_str()->bytes.term_ord_column.values->get_val(0), 0u);
}

TEST(ColumnarMerge, NumericalTypesSettle) {
  // Columns declared with their type, so that small unsigned values stay U64.
  const auto typed_file = [](ColumnType type, NumericalValue lo, NumericalValue hi) {
    // Writes a two-row file with lo in row 0 and hi in row 1. The type is recorded before the
    // values.
    ColumnarWriter writer;
    writer.record_column_type("n", type, false);
    writer.record_numerical(0, "n", lo);
    writer.record_numerical(1, "n", hi);
    kestrow_common::VecWriter out;
    EXPECT_TRUE(writer.serialize(2, std::nullopt, out));
    return out.take();
  };
  const auto i64_file = [&](int64_t lo, int64_t hi) {
    return typed_file(ColumnType::I64, NumericalValue::i64(lo), NumericalValue::i64(hi));
  };
  const auto u64_file = [&](uint64_t lo, uint64_t hi) {
    return typed_file(ColumnType::U64, NumericalValue::u64(lo), NumericalValue::u64(hi));
  };
  const uint64_t limit = uint64_t{INT64_MAX};
  struct Case {
    Bytes first, second;
    ColumnType type;
  };
  // Each case puts a value at a range limit. In the third INT64_MAX excludes I64 but nothing is
  // negative, so U64 holds; in the fourth the added -1 excludes U64 too, leaving F64.
  const std::vector<Case> cases = {
      {i64_file(-5, 10), u64_file(0, 20), ColumnType::I64},
      {u64_file(0, uint64_t{1} << 63), i64_file(-1, 0), ColumnType::F64},
      {u64_file(0, limit), i64_file(0, 3), ColumnType::U64},
      {u64_file(0, limit), i64_file(-1, 3), ColumnType::F64},
  };
  const MergeRowOrder order(StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{2, 2}));
  for (const Case& c : cases) {
    const Merged m = merge({c.first, c.second}, order);
    ASSERT_TRUE(m.status.has_value());
    auto handles = open_columnar(m.file).read_columns("n").value();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.type);
  }
  // A required I64 column cannot take an F64 input.
  const Bytes f64 = write_columnar({1, {{"n", ColumnType::F64, {{1.5}}}}});
  const std::vector<RequiredColumn> required = {{"n", ColumnType::I64}};
  const Merged refused =
      merge({f64}, MergeRowOrder(StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{1})),
            required);
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().kind, kestrow_common::IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.status.error().to_string(), "");
}

TEST(ColumnarMerge, GroupsAndRequiredColumns) {
  // No input, no required column: a file without columns and rows.
  const Merged none = merge({}, MergeRowOrder(StackMergeOrder{}));
  ASSERT_TRUE(none.status.has_value());
  // The reference is a writer that recorded nothing, serialized with 0 rows; the merged file must
  // match it byte for byte.
  ColumnarWriter empty_writer;
  kestrow_common::VecWriter empty;
  ASSERT_TRUE(empty_writer.serialize(0, std::nullopt, empty));
  EXPECT_EQ(none.file, empty.bytes());

  // One name as Str and as U64: two columns, the numerical one first; a required column that no
  // input holds is written without values.
  const Bytes file = write_columnar({2,
                                     {{"x", ColumnType::Str, {{std::string("s")}, {}}},
                                      {"x", ColumnType::U64, {{uint64_t{4}}, {uint64_t{5}}}}}});
  // Asking for the same column twice with the same type is accepted and yields a single r in the
  // listing below.
  const std::vector<RequiredColumn> required = {{"r", ColumnType::Bool}, {"r", ColumnType::Bool}};
  const Merged m =
      merge({file}, MergeRowOrder(StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{2})),
            required);
  ASSERT_TRUE(m.status.has_value());
  auto columns = open_columnar(m.file).iter_columns().value();
  std::vector<std::pair<std::string, ColumnType>> listed;
  while (auto next = columns.next().value())
    listed.emplace_back(next->first, next->second.column_type());
  // Sorted by name, then by category. The x values 4 and 5 were given as U64 but fit I64, and the
  // column is listed as I64.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, ColumnType>>{
                        {"r", ColumnType::Bool}, {"x", ColumnType::I64}, {"x", ColumnType::Str}}));
  EXPECT_EQ(merged_cardinality(m.file, "r"), Cardinality::Optional);

  // I64 and F64 are both numerical, so the two requests compete for one column and the merge is
  // refused, unlike the repeated Bool request above.
  const std::vector<RequiredColumn> conflicting = {{"r", ColumnType::I64}, {"r", ColumnType::F64}};
  const Merged conflict =
      merge({file}, MergeRowOrder(StackMergeOrder::stack_from_num_rows(std::vector<uint32_t>{2})),
            conflicting);
  ASSERT_FALSE(conflict.status.has_value());
  EXPECT_EQ(conflict.status.error().to_string(),
            "Required column conflicts with another required column of the same type category.");

  // A column with values but no alive row is dropped.
  ShuffledMergeOrder all_deleted;
  // The new row list stays empty to match a bitset with no row set, so the merged file has 0 rows
  // and neither x column survives.
  all_deleted.alive_bitsets = {bitset_of({false, false})};
  const Merged dropped = merge({file}, MergeRowOrder(all_deleted));
  ASSERT_TRUE(dropped.status.has_value());
  EXPECT_FALSE(open_columnar(dropped.file).iter_columns().value().next().value().has_value());
}

// Turns value counts per row into start offsets by a running sum with a leading 0, so 3 counts
// give 4 offsets. Row r owns the values from offset r up to offset r + 1: row 1 gets 2 to 2, which
// is empty, and the last offset, 3, is the total.
TEST(ColumnIndexMerge, IntegratedValueCounts) {
  const std::vector<uint32_t> counts = {2, 0, 1};
  auto offsets = column_index::integrate_num_vals(SliceIterable<uint32_t>(counts).boxed_iter());
  std::vector<uint32_t> out;
  while (auto v = offsets->next()) out.push_back(*v);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2, 2, 3}));
}

}  // namespace
}  // namespace kestrow_columnar
