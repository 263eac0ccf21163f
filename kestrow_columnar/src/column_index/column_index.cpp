/*
 * Translates between document rows and the positions of their values for four index shapes held in
 * one variant: empty, full, optional and multivalued. Lookups visit the variant and return
 * half-open position ranges, where start equal to end means no value. In serialized form, one code
 * byte selects the shape and a body follows whose format depends on it. The length returned by
 * serialize_column_index is what a column later uses to separate its index from its values.
 */
#include "kestrow_columnar/column_index/column_index.h"

#include <algorithm>

#include "kestrow_columnar/column_values/u64_based/u64_based.h"
#include "kestrow_common/assert.h"
#include "overloaded.h"

namespace kestrow_columnar::column_index {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::OwnedBytes;

using detail::Overloaded;

const char* cardinality_name(Cardinality c) {
  switch (c) {
    case Cardinality::Full:
      return "Full";
    case Cardinality::Optional:
      return "Optional";
    case Cardinality::Multivalued:
      break;
  }
  // Multivalued arrives here through its break, as would a number outside the enum, so every path
  // returns a name.
  return "Multivalued";
}

// An empty index reports Optional because its rows may lack a value, and there is no separate
// cardinality for having none.
Cardinality ColumnIndex::get_cardinality() const {
  return std::visit(Overloaded{[](const EmptyIndex&) { return Cardinality::Optional; },
                               [](const FullIndex&) { return Cardinality::Full; },
                               [](const OptionalIndex&) { return Cardinality::Optional; },
                               [](const MultiValueIndex&) { return Cardinality::Multivalued; }},
                    v_);
}

// For an optional index the position of a value is its row's rank among the rows that have one.
// With values in rows 2, 5 and 9, row 5 gives {1, 2} and row 4 gives {0, 0}.
RowRange ColumnIndex::value_row_ids(uint32_t row) const {
  return std::visit(Overloaded{[](const EmptyIndex&) {
                                 return RowRange{0, 0};
                               },
                               [&](const FullIndex&) {
                                 // The row is not checked here, as a full index carries no row
                                 // count to check it against; the caller must stay within the
                                 // column.
                                 return RowRange{row, row + 1};
                               },
                               [&](const OptionalIndex& o) {
                                 const auto rank = o.rank_if_exists(row);
                                 return rank ? RowRange{*rank, *rank + 1} : RowRange{0, 0};
                               },
                               [&](const MultiValueIndex& m) { return m.range(row); }},
                    v_);
}

bool ColumnIndex::has_value(uint32_t row) const {
  return std::visit(
      Overloaded{[](const EmptyIndex&) { return false; }, [](const FullIndex&) { return true; },
                 [&](const OptionalIndex& o) { return o.contains(row); },
                 [&](const MultiValueIndex& m) {
                   const RowRange r = m.range(row);
                   // A document without values has equal start and end offsets.
                   return r.start < r.end;
                 }},
      v_);
}

RowRange ColumnIndex::docid_range_to_rowids(uint32_t start, uint32_t end) const {
  return std::visit(Overloaded{[](const EmptyIndex&) {
                                 return RowRange{0, 0};
                               },
                               [&](const FullIndex&) {
                                 return RowRange{start, end};
                               },
                               [&](const OptionalIndex& o) {
                                 // Two ranks bound the values of the rows between them: with
                                 // values in rows 2, 5 and 9, rows 3 to 9 exclusive give {1, 2},
                                 // the value of row 5.
                                 return RowRange{o.rank(start), o.rank(end)};
                               },
                               [&](const MultiValueIndex& m) {
                                 const uint32_t n = m.num_docs();
                                 // With no documents, n - 1 below would wrap around.
                                 if (n == 0) return RowRange{0, 0};
                                 const uint32_t e = std::min(end, n - 1) + 1;
                                 const uint32_t s = std::min(start, e);
                                 const auto& offsets = *m.start_index_column();
                                 return RowRange{offsets.get_val(s), offsets.get_val(e)};
                               }},
                    v_);
}

// Replaces value positions by the rows that own them. The positions must be in ascending order,
// because both the select cursor and the offset walk move forward only. The optional case ignores
// first_doc.
void ColumnIndex::select_batch_in_place(uint32_t first_doc,
                                        std::vector<uint32_t>& positions) const {
  std::visit(Overloaded{[&](const EmptyIndex&) { positions.clear(); }, [](const FullIndex&) {},
                        [&](const OptionalIndex& o) {
                          OptionalIndexSelectCursor cursor = o.select_cursor();
                          for (uint32_t& p : positions) p = cursor.select(p);
                        },
                        [&](const MultiValueIndex& m) {
                          if (positions.empty()) return;
                          const auto& offsets = *m.start_index_column();
                          // The walk starts at first_doc and cannot go back, so the first position
                          // must not belong to an earlier document.
                          KESTROW_ASSERT(
                              offsets.get_val(first_doc) <= positions[0],
                              "assertion failed: "
                              "self.start_index_column.get_val(docid_start) <= ranks[0]");
                          const uint32_t num_docs = m.num_docs();
                          uint32_t doc = first_doc;
                          size_t write = 0;
                          // Offsets 0, 2, 2, 5 and positions 0, 1, 3 give documents 0, 0, 2:
                          // document 1 is empty and is stepped over, and the repeated 0 is
                          // dropped, leaving 0, 2. Writing into the same vector works because
                          // write never gets ahead of i.
                          for (size_t i = 0; i < positions.size(); ++i) {
                            const uint32_t pos = positions[i];
                            while (doc < num_docs && offsets.get_val(doc + 1) <= pos) ++doc;
                            // Documents come out in ascending order, so comparing with the last
                            // one written is enough to drop duplicates.
                            if (write == 0 || positions[write - 1] != doc) positions[write++] = doc;
                          }
                          positions.resize(write);
                        }},
             v_);
}

IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                          kestrow_common::Write& out) {
  // The code byte and the body both go through the counter, so the returned length covers the
  // whole index.
  kestrow_common::CountingWriter<kestrow_common::Write*> counting(&out);
  const uint8_t code = static_cast<uint8_t>(index.cardinality());
  if (auto r = counting.write_all(std::span<const uint8_t>(&code, 1)); !r) {
    return std::unexpected(r.error());
  }
  // A default result means success, which is what a full index returns, having no body to write.
  IoResult<void> body;
  switch (index.cardinality()) {
    case Cardinality::Full:
      break;
    case Cardinality::Optional:
      body = serialize_optional_index(index.non_null_rows(), index.num_rows(), counting);
      break;
    case Cardinality::Multivalued:
      body = column_values::serialize_u64_based_column_values(
          index.start_offsets(),
          {column_values::CodecType::Bitpacked, column_values::CodecType::Linear}, counting);
      break;
  }
  if (!body) return std::unexpected(body.error());
  return static_cast<uint32_t>(counting.written_bytes());
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes) {
  // The code byte is read next, so there has to be one.
  if (bytes.is_empty()) {
    return std::unexpected(IoError::make(IoErrorKind::UnexpectedEof,
                                         "Failed to deserialize column index. Empty buffer."));
  }
  const uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice(1, bytes.len());
  switch (code) {
    case 0:
      // A full index is complete with its code; bytes after it are ignored.
      return ColumnIndex(FullIndex{});
    case 1: {
      auto optional = OptionalIndex::open(std::move(body));
      if (!optional) return std::unexpected(optional.error());
      return ColumnIndex(std::move(*optional));
    }
    case 2: {
      auto offsets = column_values::load_u64_based_column_values<uint32_t>(std::move(body));
      if (!offsets) return std::unexpected(offsets.error());
      // The offset at num_docs() is read later as the end of the last document, so even an index
      // over no documents needs one offset.
      if ((*offsets)->num_vals() == 0) {
        return std::unexpected(
            IoError::make(IoErrorKind::InvalidData, "multivalued index without start offsets"));
      }
      return ColumnIndex(MultiValueIndex(std::move(*offsets)));
    }
    default:
      return std::unexpected(IoError::make(IoErrorKind::InvalidData, "Invalid data"));
  }
}

}  // namespace kestrow_columnar::column_index
