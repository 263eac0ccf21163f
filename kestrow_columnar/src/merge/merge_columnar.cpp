/*
 * Merges the columns of several readers into one columnar output, a column at a time. Columns are
 * first grouped by name and type category, and the sorted order of that map is the order in which
 * they are written. For each group the inputs' columns are opened, those left without values by
 * the merge are dropped, an output type is chosen from the rest, and they are coerced to it before
 * the index and the values are serialized. Slot i stands for reader i in each per-input list, and
 * an empty slot or null pointer marks an input that contributes nothing. The first error ends the
 * merge and is returned.
 */
#include "kestrow_columnar/merge/merge_columnar.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kestrow_columnar/column/serialize.h"
#include "kestrow_columnar/columnar/format.h"
#include "kestrow_columnar/columnar/serializer.h"
#include "kestrow_columnar/merge/column_index_merge.h"
#include "kestrow_columnar/merge/column_values_merge.h"
#include "kestrow_columnar/merge/merge_dict_column.h"
#include "overloaded.h"

namespace kestrow_columnar::columnar::merge {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::Ipv6Addr;

namespace {

// columns has one slot per reader, in reader order; a slot stays empty when that reader has no
// column of this name and category.
struct GroupedColumnsHandle {
  std::optional<ColumnType> required_column_type;
  std::vector<std::optional<DynamicColumnHandle>> columns;
};

// Ordered by the name's bytes (a prefix first), then by category.
using GroupKey = std::pair<std::string, ColumnTypeCategory>;
using Groups = std::map<GroupKey, GroupedColumnsHandle>;

// The key holds the category and not the type, so numerical columns of one name but different
// types meet in one group. The slots are sized just on insertion; a later call finds the handles
// stored so far.
GroupedColumnsHandle& group_of(Groups& groups, std::string name, ColumnType type, size_t n) {
  auto [it, inserted] = groups.try_emplace({std::move(name), column_type_category(type)});
  if (inserted) it->second.columns.resize(n);
  return it->second;
}

IoResult<Groups> group_columns_for_merge(std::span<const ColumnarReader* const> readers,
                                         std::span<const RequiredColumn> required_columns) {
  Groups groups;
  // Required columns enter the map before the readers are looked at, so each has a group even when
  // no reader holds the column.
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& group = group_of(groups, name, type, readers.size());
    if (!group.required_column_type) {
      // Asking for the same type twice is accepted. Two types of one category under one name are
      // refused, as a group is written with a single type.
      group.required_column_type = type;
    } else if (*group.required_column_type != type) {
      return std::unexpected(IoError::make(
          IoErrorKind::InvalidInput,
          "Required column conflicts with another required column of the same type category."));
    }
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    auto columns = readers[i]->iter_columns();
    if (!columns) return std::unexpected(columns.error());
    for (;;) {
      auto next = columns->next();
      if (!next) return std::unexpected(next.error());
      // next has two layers: the outer one carries a read error, the inner one is empty at the end
      // of the columns.
      if (!*next) break;
      auto& [name, handle] = **next;
      // A name with the byte 0 is never written: its key could sort anywhere once rewritten.
      if (name.find('\0') != std::string::npos) {
        return std::unexpected(
            IoError::make(IoErrorKind::InvalidData, "column name containing the byte 0"));
      }
      // Read before the handle is moved into its slot in the next statement.
      const ColumnType type = handle.column_type();
      group_of(groups, std::move(name), type, readers.size()).columns[i] = std::move(handle);
    }
  }
  return groups;
}

uint32_t num_vals_of(const DynamicColumn& column) {
  return std::visit(
      detail::Overloaded{
          [](const BytesColumn& b) { return b.term_ord_column.values->num_vals(); },
          [](const StrColumn& s) { return s.bytes.term_ord_column.values->num_vals(); },
          [](const auto& c) { return c.values->num_vals(); }},
      column.variant());
}

// Whether no value of the column survives the merge.
bool is_empty_after_merge(const DynamicColumn& column, const MergeRowOrder& order, size_t input) {
  // A column without values is empty under either order, so the rows need not be looked at.
  if (num_vals_of(column) == 0) return true;
  const ShuffledMergeOrder* shuffled = order.shuffled();
  // With no bitset for this input none of its rows is deleted, and the test above has shown that
  // the column has values.
  if (shuffled == nullptr || input >= shuffled->alive_bitsets.size() ||
      !shuffled->alive_bitsets[input]) {
    return false;
  }
  const kestrow_common::ReadOnlyBitSet& alive = *shuffled->alive_bitsets[input];
  const ColumnIndex& index = column.column_index();
  // A Full index has a value in each row, so a single alive row settles it. The Optional and
  // multivalued cases walk the alive rows and stop at the first that holds a value.
  return std::visit(
      detail::Overloaded{[](const column_index::EmptyIndex&) { return true; },
                         [&](const column_index::FullIndex&) { return alive.len() == 0; },
                         [&](const OptionalIndex& o) {
                           for (uint32_t row : alive) {
                             if (o.contains(row)) return false;
                           }
                           return true;
                         },
                         [&](const column_index::MultiValueIndex&) {
                           for (uint32_t row : alive) {
                             if (column_index::num_values_of_row(index, row) > 0) return false;
                           }
                           return true;
                         }},
      index.variant());
}

// The bounds of a numerical column as (fits I64, fits U64) contributions.
void narrow_numerical_fit(const DynamicColumn& column, bool& fits_signed, bool& fits_unsigned) {
  // The flags are only cleared here, never set, so calls for several columns add up to what fits
  // all of them. One negative bound is enough to rule out U64.
  if (const auto i = column.into_column<int64_t>()) {
    if (i->min_value() < 0 || i->max_value() < 0) fits_unsigned = false;
  } else if (const auto u = column.into_column<uint64_t>()) {
    const auto limit = static_cast<uint64_t>(INT64_MAX);
    // The limit itself is excluded: a maximum of INT64_MAX - 1 still fits I64, while INT64_MAX
    // clears the flag.
    if (!(u->min_value() < limit && u->max_value() < limit)) fits_signed = false;
  } else {
    // A column that is neither I64 nor U64 leaves F64 as the one type open to the group.
    fits_signed = false;
    fits_unsigned = false;
  }
}

ColumnType column_type_after_merge(const GroupedColumnsHandle& group,
                                   const std::vector<std::optional<DynamicColumn>>& columns) {
  // A required type wins without a look at the values; whether the columns can take it shows in
  // coerce_columns.
  if (group.required_column_type) return *group.required_column_type;
  std::set<ColumnType> types;
  for (const auto& c : columns) {
    if (c) types.insert(c->column_type());
  }
  // A type shared by all present columns is kept even if the values would fit another one.
  if (types.size() == 1) return *types.begin();
  bool fits_signed = true;
  bool fits_unsigned = true;
  for (const auto& c : columns) {
    if (!c) continue;
    KESTROW_ASSERT(is_numerical(c->column_type()),
                   "columns of one category that are not numerical");
    narrow_numerical_fit(*c, fits_signed, fits_unsigned);
  }
  // I64 is preferred, then U64. An I64 column with minimum -5 beside a U64 column with maximum 7
  // gives I64; if that maximum is 2^63, both flags are cleared and the result is F64. With no
  // column present and no required type this would be I64, but merge_columnar skips such a group.
  if (fits_signed) return ColumnType::I64;
  return fits_unsigned ? ColumnType::U64 : ColumnType::F64;
}

IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns) {
  const auto numerical = numerical_type_of(type);
  for (auto& c : columns) {
    if (!c) continue;
    if (numerical) {
      // The column is moved out of its slot and the result put back, so after a failure the slots
      // are partly converted and the caller has to give up the group.
      auto coerced = std::move(*c).coerce_numerical(*numerical);
      if (!coerced) return std::unexpected(IoError::make(IoErrorKind::InvalidInput, ""));
      c = std::move(*coerced);
    } else if (c->column_type() != type) {
      // Outside the numerical types nothing is converted; the type has to match already.
      return std::unexpected(
          IoError::make(IoErrorKind::InvalidInput, std::string("Cannot coerce column of type `") +
                                                       column_type_name(c->column_type()) +
                                                       "` to `" + column_type_name(type) + "`"));
    }
  }
  return {};
}

IoResult<void> serialize_group_body(ColumnType type,
                                    const std::vector<std::optional<DynamicColumn>>& columns,
                                    std::span<const uint32_t> num_rows, const MergeRowOrder& order,
                                    kestrow_common::Write& out) {
  std::vector<ColumnIndex> indexes;
  indexes.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    // A missing or dropped column becomes an Empty index with the reader's row count. Its rows
    // still take part in the merge, as rows without a value, and in a stacked merge they make the
    // result at least Optional.
    indexes.push_back(columns[i] ? columns[i]->column_index() : ColumnIndex::empty(num_rows[i]));
  }
  const column_index::MergedColumnIndex merged_index =
      column_index::merge_column_index(indexes, order);
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::vector<const BytesColumn*> bytes_columns;
      for (const auto& c : columns) bytes_columns.push_back(c ? c->bytes_or_str() : nullptr);
      return merge_bytes_or_str_column(merged_index, bytes_columns, num_rows, order, out);
    }
    case ColumnType::IpAddr: {
      std::vector<std::shared_ptr<const ColumnValues<Ipv6Addr>>> values;
      for (const auto& c : columns) {
        // column is a temporary, but the list shares ownership of its values, which thus outlive
        // this iteration.
        const auto column = c ? c->into_column<Ipv6Addr>() : std::nullopt;
        values.push_back(column ? column->values : nullptr);
      }
      const MergedColumnValues<Ipv6Addr> merged_values(indexes, values, order);
      return column::serialize_column_mappable_to_u128(merged_index.serializable(), merged_values,
                                                       out);
    }
    default:
      break;
  }
  std::vector<std::shared_ptr<const ColumnValues<uint64_t>>> values;
  for (const auto& c : columns) {
    // The types not handled above are written as u64 values through one common mapping.
    const auto column = c ? dynamic_column_to_u64_monotonic(*c) : std::nullopt;
    values.push_back(column ? column->values : nullptr);
  }
  const MergedColumnValues<uint64_t> merged_values(indexes, values, order);
  return column::serialize_column_mappable_to_u64(merged_index.serializable(), merged_values, out);
}

}  // namespace

IoResult<void> merge_columnar(std::span<const ColumnarReader* const> readers,
                              std::span<const RequiredColumn> required_columns,
                              const MergeRowOrder& order, kestrow_common::Write& out) {
  auto groups = group_columns_for_merge(readers, required_columns);
  if (!groups) return std::unexpected(groups.error());
  std::vector<uint32_t> num_rows;
  for (const ColumnarReader* reader : readers) num_rows.push_back(reader->num_rows());

  ColumnarSerializer serializer(out);
  for (const auto& [key, group] : *groups) {
    std::vector<std::optional<DynamicColumn>> columns(readers.size());
    bool any_present = false;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!group.columns[i]) continue;
      auto column = group.columns[i]->open();
      if (!column) return std::unexpected(column.error());
      // The slot stays empty, so a dropped column has no say in the output type: an F64 column
      // whose rows are all deleted does not turn the group into F64.
      if (is_empty_after_merge(*column, order, i)) continue;
      columns[i] = std::move(*column);
      any_present = true;
    }
    // A required column is written even when no value is left for it; any other group without
    // values is left out.
    if (!group.required_column_type && !any_present) continue;
    const ColumnType type = column_type_after_merge(group, columns);
    // Coercion comes before the column is started in the serializer, so a type conflict is
    // reported without a column left open.
    if (auto r = coerce_columns(type, columns); !r) return r;
    // The body below is written through this object, and finalize ends it before the next group
    // starts another.
    ColumnSerializer column = serializer.start_serialize_column(name_bytes(key.first), type);
    if (auto r = serialize_group_body(type, columns, num_rows, order, column); !r) return r;
    if (auto r = column.finalize(); !r) return r;
  }
  return std::move(serializer).finalize(order.num_rows());
}

}  // namespace kestrow_columnar::columnar::merge
