// The per-column writer records of the columnar writer, kept as plain values inside its arena hash
// maps (copied out, changed and copied back on every record), and the dictionaries of bytes and
// text columns.
//
// ColumnWriter: the last recorded row, the operation log (in the writer's shared arena) and the
// cardinality seen so far. NumericalColumnWriter adds which numerical types still hold every
// value, or the type the column was forced to. StrOrBytesColumnWriter adds the column's dictionary
// and whether a row's values are sorted. DictionaryBuilder numbers distinct values in order of
// first appearance and writes them sorted, giving each id its ordinal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_columnar/column_index/column_index.h"
#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_columnar/columnar/writer/column_operation.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/expull.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow_columnar {
namespace columnar {
namespace writer {

using kestrow_stacker::MemoryArena;

struct ColumnWriter {
  uint32_t last_row = 0;
  bool has_last_row = false;
  Cardinality cardinality = Cardinality::Full;
  kestrow_stacker::ExpUnrolledLinkedList values;

  // Records one value of a row; rows come in non-decreasing order.
  template <typename V>
  void record(uint32_t row, const V& value, MemoryArena& arena) {
    const uint32_t expected = has_last_row ? last_row + 1 : 0;
    if (row < expected) {
      cardinality = Cardinality::Multivalued;  // a second value of the row
    } else if (row > expected && cardinality != Cardinality::Multivalued) {
      cardinality = Cardinality::Optional;  // rows were skipped
    }
    kestrow_stacker::ExpUnrolledLinkedListWriter log(values, arena);
    uint8_t buf[MAX_OP_LEN];
    if (row >= expected) {
      last_row = row;
      has_last_row = true;
      log.extend_from_slice({buf, ColumnOperation<V>::new_row(row).serialize(buf)});
    }
    log.extend_from_slice({buf, ColumnOperation<V>::value_op(value).serialize(buf)});
  }

  // Multivalued when recorded so; Optional when rows at the end have no value; otherwise the
  // cardinality seen.
  Cardinality get_cardinality(uint32_t num_rows) const {
    if (cardinality == Cardinality::Multivalued) return cardinality;
    const uint32_t end = has_last_row ? last_row + 1 : 0;
    return end < num_rows ? Cardinality::Optional : cardinality;
  }
};

// Which numerical types still hold every value, or the type a column was forced to.
struct CompatibleNumericalTypes {
  bool forced = false;
  NumericalType forced_type = NumericalType::I64;
  bool all_values_within_i64 = true;
  bool all_values_within_u64 = true;

  void accept_value(const NumericalValue& v);
  bool is_type_accepted(NumericalType t) const;
  NumericalType to_numerical_type() const;
};

struct NumericalColumnWriter {
  ColumnWriter column_writer;
  CompatibleNumericalTypes compatible_numerical_types;

  // A forced column refuses other types: "Input type forbidden. This column has been forced to
  // type {}, received {}".
  void record_numerical_value(uint32_t row, const NumericalValue& value, MemoryArena& arena);
  // The type must accept every value so far ("assertion failed:
  // self.compatible_numerical_types.is_type_accepted(numerical_type)").
  void force_numerical_type(NumericalType t);
  NumericalType numerical_type() const { return compatible_numerical_types.to_numerical_type(); }
};

struct StrOrBytesColumnWriter {
  ColumnWriter column_writer;
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

class DictionaryBuilder {
 public:
  // The id of the bytes (cut to 65,535 bytes), allocated in order of first appearance.
  UnorderedId get_or_allocate_id(std::span<const uint8_t> bytes, MemoryArena& arena);
  uint32_t num_terms() const { return static_cast<uint32_t>(map_.len()); }
  // Table size × 8 bytes.
  size_t mem_usage() const { return map_.mem_usage(); }
  // Writes the values in byte order as a VoidSSTable; gives the ordinal of every id.
  kestrow_common::IoResult<std::vector<uint32_t>> serialize(const MemoryArena& arena,
                                                            kestrow_common::Write& out) const;

 private:
  kestrow_stacker::SharedArenaHashMap map_;
};

}  // namespace writer
}  // namespace columnar
}  // namespace kestrow_columnar
