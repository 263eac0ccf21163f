// BytesColumn: a column of byte strings (or of text, for Str columns), stored as the ordinals of
// the terms in the column's sorted dictionary. The ordinal of a term is its position in byte order,
// so the order of the ordinals is the order of the terms. Cheap to copy; copies share the
// dictionary and the values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrow_columnar/column/column.h"
#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_columnar {
namespace column {

using TermDictionary = kestrow_sstable::Dictionary<kestrow_sstable::VoidSSTable>;

struct BytesColumn {
  std::shared_ptr<const TermDictionary> dictionary;
  Column<uint64_t> term_ord_column;

  uint64_t num_terms() const { return dictionary->num_terms(); }
  const Column<uint64_t>& ord_column() const { return term_ord_column; }
  // Every term in ordinal order (a damaged dictionary is its I/O error).
  kestrow_common::IoResult<std::vector<std::vector<uint8_t>>> terms() const;
};

// A BytesColumn whose terms are UTF-8 text.
struct StrColumn {
  BytesColumn bytes;
};

}  // namespace column

using column::BytesColumn;
using column::StrColumn;

}  // namespace kestrow_columnar
