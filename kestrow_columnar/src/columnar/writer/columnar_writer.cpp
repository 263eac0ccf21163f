/*
 * Collects values row by row in memory and writes them out as one columnar file. Each record call
 * finds or creates the column's writer in the hash map for its kind and appends to that column's
 * operation log in arena_; bytes and strings are first replaced by ids from a dictionary of their
 * own column. serialize() sorts the columns by key and replays each log into an index and a value
 * list, which go to the ColumnarSerializer. Rows can be renumbered on the way, for instance to
 * follow sort_order().
 */
#include "kestrow_columnar/columnar/writer/columnar_writer.h"

#include <algorithm>
#include <bit>

#include "kestrow_columnar/column/serialize.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_columnar/columnar/format.h"
#include "kestrow_columnar/columnar/serializer.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow_columnar::columnar {

using kestrow_common::IoResult;
using kestrow_common::Ipv6Addr;
using kestrow_stacker::Addr;
using kestrow_stacker::ArenaHashMap;
using kestrow_stacker::MemoryArena;
using writer::ColumnOperation;
using writer::ColumnWriter;
using writer::NumericalColumnWriter;
using writer::StrOrBytesColumnWriter;
using writer::UnorderedId;

namespace {

constexpr const char* LOG_TARGET = "kestrow_columnar::columnar::writer";

// A name with the byte 0 would get the key of the name with "0" in its place, which may belong to
// another column: such a value is not recorded.
bool refused_name(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return false;
  KESTROW_LOG_WARN(LOG_TARGET, "column name {} contains the byte 0; the value is dropped",
                   kestrow_common::debug_quote(name));
  return true;
}

// Applies f to the writer stored under the name, starting from a default one for a new name. The
// writer is a copy while f works on it, and the change takes hold through the returned value.
template <typename W, typename F>
void update(ArenaHashMap& map, std::string_view name, F&& f) {
  map.mutate_or_create<W>(name_bytes(name), [&](std::optional<W> existing) {
    W w = existing.value_or(W{});
    f(w);
    return w;
  });
}

// The lists reused from one column to the next.
struct Scratch {
  // Serialized operations of the current column: a row marker, then the values of that row.
  std::vector<uint8_t> log;
  // Rows that have a value; filled for Optional columns only.
  std::vector<uint32_t> rows;
  // Where the values of each row start, plus a final end; filled for Multivalued columns only.
  std::vector<uint32_t> offsets;
  // Holds numbers and dates as order-preserving codes, bools as 0 or 1, and bytes and strings as
  // term ordinals.
  std::vector<uint64_t> u64_values;
  std::vector<Ipv6Addr> ip_values;
};

// The column's operations in the scratch log, in new row order when there is a mapping (the values
// of a row keep their recorded order).
template <typename V>
void load_operations(const ColumnWriter& cw, const MemoryArena& arena,
                     std::optional<std::span<const uint32_t>> old_to_new, Scratch& s) {
  s.log.clear();
  cw.values.read_to_end(arena, s.log);
  // Without a mapping the log is used just as it was recorded.
  if (!old_to_new) return;
  std::vector<std::pair<uint32_t, ColumnOperation<V>>> tagged;
  std::span<const uint8_t> cursor(s.log);
  uint32_t current_row = 0;
  while (auto op = ColumnOperation<V>::deserialize(cursor)) {
    if (op->is_new_row) {
      // The mapping is indexed by the recorded row, so it must cover each row that was recorded,
      // even if the caller has no use for it.
      KESTROW_ASSERT(op->row < old_to_new->size(), "recorded row outside the row mapping");
      current_row = (*old_to_new)[op->row];
      op->row = current_row;
    }
    // A value carries no row of its own and belongs to the last marker before it, so both get the
    // same tag.
    tagged.emplace_back(current_row, *op);
  }
  // Stability keeps each marker ahead of its values, as they share a tag. With the mapping {1, 0},
  // the log "row 0, a, b, row 1, c" becomes "row 0, c, row 1, a, b".
  std::stable_sort(tagged.begin(), tagged.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  s.log.clear();
  for (const auto& [row, op] : tagged) op.append_to(s.log);
}

// Walks the scratch log into the index lists and the values (through conv).
template <typename V, typename Out, typename Conv>
SerializableColumnIndex consume_operations(Cardinality cardinality, uint32_t num_rows, Scratch& s,
                                           std::vector<Out>& values, Conv&& conv,
                                           SliceIterable<uint32_t>& index_source) {
  // The lists still hold the previous column. offsets in particular must be empty, because
  // resize() fills in only the elements it adds.
  s.rows.clear();
  s.offsets.clear();
  values.clear();
  std::span<const uint8_t> cursor(s.log);
  while (auto op = ColumnOperation<V>::deserialize(cursor)) {
    // In a Full column each row has exactly one value, so its markers match neither branch below
    // and are skipped.
    if (!op->is_new_row) {
      values.push_back(conv(op->value));
    } else if (cardinality == Cardinality::Optional) {
      s.rows.push_back(op->row);
    } else if (cardinality == Cardinality::Multivalued) {
      // Sets the start of this row and of any rows passed over before it, which thereby come out
      // empty. With two values in row 0 and one in row 2, the list is {0} at the first marker and
      // {0, 2, 2} at the second.
      s.offsets.resize(size_t{op->row} + 1, static_cast<uint32_t>(values.size()));
    }
  }
  switch (cardinality) {
    case Cardinality::Full:
      return SerializableColumnIndex::full();
    case Cardinality::Optional:
      // The source is built over the scratch list, so that list has to stay unchanged until the
      // column is written.
      index_source = SliceIterable<uint32_t>(s.rows);
      return SerializableColumnIndex::optional(index_source, num_rows);
    case Cardinality::Multivalued:
      break;
  }
  // Closes the last row and adds the empty rows after it. The example above, with 4 rows and 3
  // values, ends as {0, 2, 2, 3, 3}, one entry more than there are rows.
  s.offsets.resize(size_t{num_rows} + 1, static_cast<uint32_t>(values.size()));
  index_source = SliceIterable<uint32_t>(s.offsets);
  return SerializableColumnIndex::multivalued(index_source);
}

// A numerical value brought to the column's type, as its order-preserving u64.
uint64_t numerical_to_u64(const NumericalValue& v, NumericalType type) {
  using column_values::monotonic_mapping::to_u64;
  switch (type) {
    case NumericalType::I64:
      if (const auto* i = std::get_if<int64_t>(&v.value)) return to_u64(*i);
      // The cast keeps the value: accept_value() rules out I64 as soon as a u64 reaches INT64_MAX.
      if (const auto* u = std::get_if<uint64_t>(&v.value)) return to_u64(static_cast<int64_t>(*u));
      break;
    case NumericalType::U64:
      if (const auto* u = std::get_if<uint64_t>(&v.value)) return *u;
      // A negative value would have ruled out U64, so the cast doesn't wrap.
      if (const auto* i = std::get_if<int64_t>(&v.value)) return static_cast<uint64_t>(*i);
      break;
    case NumericalType::F64:
      if (const auto* i = std::get_if<int64_t>(&v.value)) return to_u64(static_cast<double>(*i));
      if (const auto* u = std::get_if<uint64_t>(&v.value)) return to_u64(static_cast<double>(*u));
      return to_u64(std::get<double>(v.value));
  }
  // Reached by a double in an integer column. accept_value() clears both integer types on a
  // double, and a forced integer column rejects it when it is recorded.
  kestrow_common::assertion_failed("internal error: entered unreachable code");
}

double numerical_to_f64(const NumericalValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v.value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.value)) return static_cast<double>(*u);
  return std::get<double>(v.value);
}

// The key of the total order of f32 (negative NaN < -inf < ... < -0.0 < +0.0 < ... < +NaN).
uint32_t f32_total_order_key(float f) {
  const auto bits = std::bit_cast<uint32_t>(f);
  // Negative numbers have all bits flipped, so a larger magnitude gives a smaller key; the others
  // get the top bit set and land above them. Thus -1.0 gives 0x407FFFFF, -0.0 gives 0x7FFFFFFF,
  // +0.0 gives 0x80000000 and 1.0 gives 0xBF800000.
  return (bits & 0x8000'0000u) != 0 ? ~bits : bits ^ 0x8000'0000u;
}

// One column waiting to be written. The address has a meaning only in the arena of the map it came
// from, so the two are kept together.
struct ColumnEntry {
  std::span<const uint8_t> name;
  ColumnType type;
  const ArenaHashMap* map;
  Addr value_addr;
};

}  // namespace

// i64, u64 and double values of one name share a single writer, so they end up in one column whose
// type is settled at serialization.
void ColumnarWriter::record_numerical(uint32_t row, std::string_view column_name,
                                      NumericalValue value) {
  if (refused_name(column_name)) return;
  update<NumericalColumnWriter>(
      numerical_field_hash_map_, column_name,
      [&](NumericalColumnWriter& w) { w.record_numerical_value(row, value, arena_); });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view column_name,
                                     kestrow_common::DateTime value) {
  if (refused_name(column_name)) return;
  update<ColumnWriter>(datetime_field_hash_map_, column_name, [&](ColumnWriter& w) {
    // Dates are logged as i64 nanoseconds, which lets serialize() and sort_order() read them like
    // numbers.
    w.record(row, NumericalValue::i64(value.into_timestamp_nanos()), arena_);
  });
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view column_name, bool value) {
  if (refused_name(column_name)) return;
  update<ColumnWriter>(bool_field_hash_map_, column_name,
                       [&](ColumnWriter& w) { w.record(row, value, arena_); });
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view column_name, Ipv6Addr value) {
  if (refused_name(column_name)) return;
  update<ColumnWriter>(ip_addr_field_hash_map_, column_name,
                       [&](ColumnWriter& w) { w.record(row, value, arena_); });
}

template <typename F>
void ColumnarWriter::update_str_or_bytes(ArenaHashMap& map, std::string_view column_name, F&& f) {
  // Works like update(), except that a new column also needs a dictionary, which a default writer
  // can't provide.
  map.mutate_or_create<StrOrBytesColumnWriter>(
      name_bytes(column_name), [&](std::optional<StrOrBytesColumnWriter> existing) {
        StrOrBytesColumnWriter w;
        if (existing) {
          w = *existing;
        } else {
          // The writer keeps an index rather than a pointer, because dictionaries_ may move its
          // elements when it grows.
          w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
          dictionaries_.emplace_back();
        }
        f(w);
        return w;
      });
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view column_name,
                                  std::span<const uint8_t> value) {
  if (refused_name(column_name)) return;
  update_str_or_bytes(bytes_field_hash_map_, column_name, [&](StrOrBytesColumnWriter& w) {
    // The log gets the id, not the bytes, so a repeated value adds no second copy of the term.
    const UnorderedId id = dictionaries_[w.dictionary_id].get_or_allocate_id(value, arena_);
    w.column_writer.record(row, id, arena_);
  });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view column_name,
                                std::string_view value) {
  if (refused_name(column_name)) return;
  update_str_or_bytes(str_field_hash_map_, column_name, [&](StrOrBytesColumnWriter& w) {
    const UnorderedId id =
        dictionaries_[w.dictionary_id].get_or_allocate_id(name_bytes(value), arena_);
    w.column_writer.record(row, id, arena_);
  });
}

// Declares a column, which then exists in the file even if no value is ever recorded for it. For a
// numerical type it also fixes that type, and values of another type fail an assertion from then
// on.
void ColumnarWriter::record_column_type(std::string_view column_name, ColumnType type,
                                        bool sort_values_within_row) {
  KESTROW_ASSERT(!sort_values_within_row || type == ColumnType::Bytes || type == ColumnType::Str,
                 "sort_values_within_row is only allowed for Bytes and Str columns");
  if (refused_name(column_name)) return;
  // Changes nothing in the writer; calling update() is enough to create a missing entry.
  const auto keep = [](auto&) {};
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str:
      update_str_or_bytes(
          type == ColumnType::Bytes ? bytes_field_hash_map_ : str_field_hash_map_, column_name,
          [&](StrOrBytesColumnWriter& w) { w.sort_values_within_row = sort_values_within_row; });
      return;
    case ColumnType::Bool:
      update<ColumnWriter>(bool_field_hash_map_, column_name, keep);
      return;
    case ColumnType::IpAddr:
      update<ColumnWriter>(ip_addr_field_hash_map_, column_name, keep);
      return;
    case ColumnType::DateTime:
      update<ColumnWriter>(datetime_field_hash_map_, column_name, keep);
      return;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      break;
  }
  update<NumericalColumnWriter>(
      numerical_field_hash_map_, column_name,
      [&](NumericalColumnWriter& w) { w.force_numerical_type(*numerical_type_of(type)); });
}

size_t ColumnarWriter::mem_usage() const {
  // The logs and the dictionary terms live in arena_, while the writers live in the maps' own
  // arenas; hence the separate sums.
  size_t total = arena_.mem_usage();
  for (const ArenaHashMap* map :
       {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
        &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += map->mem_usage();
  }
  for (const writer::DictionaryBuilder& d : dictionaries_) total += d.mem_usage();
  return total;
}

// Returns the old row for each new position. serialize() expects the inverse, the new position of
// each old row: for the values 30, 10, 20 this gives {1, 2, 0}, and the mapping to pass on is {2,
// 0, 1}.
std::vector<uint32_t> ColumnarWriter::sort_order(std::string_view column_name, uint32_t num_rows,
                                                 bool reversed) const {
  std::optional<ColumnWriter> column;
  // A numerical column takes precedence over a date column of the same name; other types are not
  // sortable here.
  if (auto w = numerical_field_hash_map_.get<NumericalColumnWriter>(name_bytes(column_name))) {
    column = w->column_writer;
  } else if (auto d = datetime_field_hash_map_.get<ColumnWriter>(name_bytes(column_name))) {
    column = *d;
  }
  // An empty result means that there is no such column, unless num_rows is 0.
  if (!column) return {};
  std::vector<uint8_t> log;
  column->values.read_to_end(arena_, log);
  std::vector<std::pair<uint32_t, uint32_t>> keyed(num_rows);  // (order key, row)
  const uint32_t zero_key = f32_total_order_key(0.0f);
  // Rows without a value keep the key of 0.0, so they sort between the negative and the positive
  // numbers.
  for (uint32_t row = 0; row < num_rows; ++row) keyed[row] = {zero_key, row};
  std::span<const uint8_t> cursor(log);
  std::optional<uint32_t> pending_row;
  while (auto op = ColumnOperation<NumericalValue>::deserialize(cursor)) {
    if (op->is_new_row) {
      pending_row = op->row;
    } else if (pending_row) {
      if (*pending_row < num_rows) {
        // Keys have only the precision of f32: 16777216 and 16777217 get the same key and stay in
        // row order.
        const auto key = static_cast<float>(numerical_to_f64(op->value));
        keyed[*pending_row].first = f32_total_order_key(key);
      }
      // Just the first value of a row counts. With no pending row, further values are passed over
      // until the next marker.
      pending_row.reset();
    }
  }
  if (reversed) {
    // Sorting with the opposite comparison, rather than reversing the result, keeps rows with
    // equal keys in ascending order here too.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<uint32_t> order(num_rows);
  for (uint32_t i = 0; i < num_rows; ++i) order[i] = keyed[i].second;
  return order;
}

// Writes the columns in key order, then the directory and the footer. num_rows sets the length of
// each column's index, and old_to_new, if given, holds the new row for each recorded row. The
// first error ends the writing and leaves partial output in out.
IoResult<void> ColumnarWriter::serialize(uint32_t num_rows,
                                         std::optional<std::span<const uint32_t>> old_to_new,
                                         kestrow_common::Write& out) {
  std::vector<ColumnEntry> columns;
  numerical_field_hash_map_.for_each([&](std::span<const uint8_t> key, Addr addr) {
    // The type must be read from each writer, since it depends on the values seen; for the other
    // maps it follows from the map.
    const auto w = numerical_field_hash_map_.arena().read<NumericalColumnWriter>(addr);
    columns.push_back({key, to_column_type(w.numerical_type()), &numerical_field_hash_map_, addr});
  });
  const std::pair<const ArenaHashMap*, ColumnType> others[] = {
      {&bytes_field_hash_map_, ColumnType::Bytes},
      {&str_field_hash_map_, ColumnType::Str},
      {&bool_field_hash_map_, ColumnType::Bool},
      {&ip_addr_field_hash_map_, ColumnType::IpAddr},
      {&datetime_field_hash_map_, ColumnType::DateTime}};
  for (const auto& [map, type] : others) {
    map->for_each([&](std::span<const uint8_t> key, Addr addr) {
      columns.push_back({key, type, map, addr});
    });
  }
  // Gives the order of the directory keys. With the byte 0 kept out of names, a name that is a
  // prefix of another comes first in both orders, as the separator is the lowest byte.
  std::sort(columns.begin(), columns.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end())) {
      return true;
    }
    if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end())) {
      return false;
    }
    // Columns of one name but different kinds, say a bool and a string column, are told apart by
    // the type code that ends their keys.
    return column_type_code(a.type) < column_type_code(b.type);
  });

  ColumnarSerializer serializer(out);
  Scratch s;
  SliceIterable<uint32_t> index_source(std::span<const uint32_t>{});
  for (const ColumnEntry& entry : columns) {
    ColumnSerializer column = serializer.start_serialize_column(entry.name, entry.type);
    const kestrow_stacker::MemoryArena& map_arena = entry.map->arena();
    IoResult<void> r;
    switch (entry.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime: {
        ColumnWriter cw;
        // Stays I64 for dates, matching the way record_datetime() logs them.
        NumericalType type = NumericalType::I64;
        if (entry.type == ColumnType::DateTime) {
          cw = map_arena.read<ColumnWriter>(entry.value_addr);
        } else {
          const auto w = map_arena.read<NumericalColumnWriter>(entry.value_addr);
          cw = w.column_writer;
          type = w.numerical_type();
        }
        // The log itself lies in arena_, whereas the writer that leads to it was read from the
        // map's arena.
        load_operations<NumericalValue>(cw, arena_, old_to_new, s);
        const SerializableColumnIndex index = consume_operations<NumericalValue>(
            cw.get_cardinality(num_rows), num_rows, s, s.u64_values,
            [&](const NumericalValue& v) { return numerical_to_u64(v, type); }, index_source);
        r = column::serialize_column_mappable_to_u64(index, SliceIterable<uint64_t>(s.u64_values),
                                                     column);
        break;
      }
      case ColumnType::Bool: {
        const auto cw = map_arena.read<ColumnWriter>(entry.value_addr);
        load_operations<bool>(cw, arena_, old_to_new, s);
        // The number of values per row doesn't change when rows are renumbered, so the recorded
        // cardinality still holds after a reordering.
        const SerializableColumnIndex index = consume_operations<bool>(
            cw.get_cardinality(num_rows), num_rows, s, s.u64_values,
            [](bool v) { return uint64_t{v ? 1u : 0u}; }, index_source);
        r = column::serialize_column_mappable_to_u64(index, SliceIterable<uint64_t>(s.u64_values),
                                                     column);
        break;
      }
      case ColumnType::IpAddr: {
        const auto cw = map_arena.read<ColumnWriter>(entry.value_addr);
        load_operations<Ipv6Addr>(cw, arena_, old_to_new, s);
        // Addresses stay whole and get a list of their own, because 128 bits don't fit the u64
        // values used by the other types.
        const SerializableColumnIndex index = consume_operations<Ipv6Addr>(
            cw.get_cardinality(num_rows), num_rows, s, s.ip_values,
            [](const Ipv6Addr& v) { return v; }, index_source);
        r = column::serialize_column_mappable_to_u128(index, SliceIterable<Ipv6Addr>(s.ip_values),
                                                      column);
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: {
        const auto w = map_arena.read<StrOrBytesColumnWriter>(entry.value_addr);
        // The dictionary has to be written first: only then are the ordinals known that replace
        // the ids in the log.
        auto id_to_ord = dictionaries_[w.dictionary_id].serialize(arena_, column);
        if (!id_to_ord) return std::unexpected(id_to_ord.error());
        // Taken before the index and the values are written, while the dictionary is all the
        // column contains.
        const auto dictionary_len = static_cast<uint32_t>(column.written_bytes());
        load_operations<UnorderedId>(w.column_writer, arena_, old_to_new, s);
        const Cardinality cardinality = w.column_writer.get_cardinality(num_rows);
        const SerializableColumnIndex index = consume_operations<UnorderedId>(
            cardinality, num_rows, s, s.u64_values,
            [&](UnorderedId id) { return uint64_t{(*id_to_ord)[id.value]}; }, index_source);
        // With at most one value per row there is nothing to sort, and offsets is filled for
        // Multivalued alone. Sorting ordinals also sorts the terms. For offsets {0, 2, 3} the
        // ranges are [0, 2) and [2, 3), so no value leaves its row and the index stays valid.
        if (cardinality == Cardinality::Multivalued && w.sort_values_within_row) {
          for (size_t row = 0; row + 1 < s.offsets.size(); ++row) {
            std::sort(s.u64_values.begin() + s.offsets[row],
                      s.u64_values.begin() + s.offsets[row + 1]);
          }
        }
        r = column::serialize_column_mappable_to_u64(index, SliceIterable<uint64_t>(s.u64_values),
                                                     column);
        // The length goes last, at a fixed distance from the end of the column, where it can be
        // found without knowing the sizes of the other parts.
        if (r) r = column::write_u32(dictionary_len, column);
        break;
      }
    }
    if (!r) return r;
    // Enters the column in the directory and frees the shared key buffer for the next one.
    if (auto f = column.finalize(); !f) return f;
  }
  return std::move(serializer).finalize(num_rows);
}

}  // namespace kestrow_columnar::columnar
