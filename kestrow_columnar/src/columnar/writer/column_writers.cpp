/*
 * Keeps the state needed while the values of one column are being recorded. NumericalColumnWriter
 * logs numbers in the type they arrive in and narrows down which column types can still hold them
 * all. DictionaryBuilder gives each distinct term an id in order of arrival and, once the terms
 * can be sorted, returns the table that turns these ids into ordinals.
 */
#include "kestrow_columnar/columnar/writer/column_writers.h"

#include <algorithm>

#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_columnar::columnar::writer {

// Flags are only ever cleared here, so the order of the values doesn't matter. After -1 and then
// the u64 value 2^63 both are down and the column becomes F64.
void CompatibleNumericalTypes::accept_value(const NumericalValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v.value)) {
    if (*i < 0) all_values_within_u64 = false;
  } else if (const auto* u = std::get_if<uint64_t>(&v.value)) {
    // 2^63 - 1 itself clears the flag too.
    if (*u >= static_cast<uint64_t>(INT64_MAX)) all_values_within_i64 = false;
  } else {
    all_values_within_i64 = false;
    all_values_within_u64 = false;
  }
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType t) const {
  // A forced type is final: forcing the same one again is accepted, another one is not.
  if (forced) return forced_type == t;
  switch (t) {
    case NumericalType::I64:
      return all_values_within_i64;
    case NumericalType::U64:
      return all_values_within_u64;
    case NumericalType::F64:
      break;
  }
  return true;
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (forced) return forced_type;
  // I64 is preferred where both integer types fit, as for a column holding just 1 and 2.
  if (all_values_within_i64) return NumericalType::I64;
  if (all_values_within_u64) return NumericalType::U64;
  return NumericalType::F64;
}

void NumericalColumnWriter::record_numerical_value(uint32_t row, const NumericalValue& value,
                                                   MemoryArena& arena) {
  CompatibleNumericalTypes& types = compatible_numerical_types;
  if (types.forced) {
    // No conversion takes place for a forced column: even an i64 of 5 is rejected once the type is
    // U64.
    KESTROW_ASSERT(value.numerical_type() == types.forced_type,
                   std::string("Input type forbidden. This column has been forced to type ") +
                       numerical_type_name(types.forced_type) + ", received " +
                       value.debug_string());
  } else {
    types.accept_value(value);
  }
  column_writer.record(row, value, arena);
}

void NumericalColumnWriter::force_numerical_type(NumericalType t) {
  // Values may have been recorded before the type is forced, so the flags must still allow it.
  KESTROW_ASSERT(
      compatible_numerical_types.is_type_accepted(t),
      "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  compatible_numerical_types.forced = true;
  compatible_numerical_types.forced_type = t;
}

UnorderedId DictionaryBuilder::get_or_allocate_id(std::span<const uint8_t> bytes,
                                                  MemoryArena& arena) {
  // Taken before the insertion, so the ids are dense: the terms "b", "a", "b" get 0, 1, 0.
  const auto next_id = static_cast<uint32_t>(map_.len());
  const uint32_t id = map_.mutate_or_create<uint32_t>(
      bytes, arena, [&](std::optional<uint32_t> existing) { return existing.value_or(next_id); });
  return UnorderedId{id};
}

kestrow_common::IoResult<std::vector<uint32_t>> DictionaryBuilder::serialize(
    const MemoryArena& arena, kestrow_common::Write& out) const {
  struct Term {
    std::span<const uint8_t> bytes;
    uint32_t id;
  };
  std::vector<Term> terms;
  terms.reserve(map_.len());
  map_.for_each(arena, [&](std::span<const uint8_t> key, kestrow_stacker::Addr value_addr) {
    terms.push_back({key, arena.read<uint32_t>(value_addr)});
  });
  // Bytewise order makes the ordinals follow the order of the terms, so comparing ordinals
  // compares terms.
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
    return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                        b.bytes.end());
  });
  kestrow_sstable::Writer<kestrow_sstable::VoidSSTable, kestrow_common::Write*> sstable(&out);
  std::vector<uint32_t> id_to_ord(terms.size());
  for (size_t ord = 0; ord < terms.size(); ++ord) {
    if (auto r = sstable.insert(terms[ord].bytes); !r) return std::unexpected(r.error());
    // The dense ids serve as indexes here. With "b" as id 0 and "a" as id 1, the sorted order a, b
    // gives the table {1, 0}.
    id_to_ord[terms[ord].id] = static_cast<uint32_t>(ord);
  }
  if (auto r = std::move(sstable).finish(); !r) return std::unexpected(r.error());
  return id_to_ord;
}

}  // namespace kestrow_columnar::columnar::writer
