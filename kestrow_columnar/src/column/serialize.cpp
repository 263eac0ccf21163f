/*
 * Writes a column as its index, its values and a trailing u32 holding the index length, and opens
 * such bytes again from the end. The length has to be cut off first, because it alone tells where
 * the index stops and the values begin. A bytes column wraps this layout once more: a dictionary,
 * then a whole column of term ordinals, then the dictionary length. Sizes and counts that
 * contradict each other come back as InvalidData errors instead of reaching the readers.
 */
#include "kestrow_columnar/column/serialize.h"

#include <cstring>

namespace kestrow_columnar::column {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

namespace {

IoError damaged(const std::string& what) {
  return IoError::make(IoErrorKind::InvalidData, "damaged column: " + what);
}

// The bytes without their trailing u32 length, and that length (checked against them).
IoResult<std::pair<OwnedBytes, uint32_t>> split_trailing_len(const OwnedBytes& bytes,
                                                             const char* what) {
  // Without this check the pointer arithmetic below would start before the buffer.
  if (bytes.len() < 4) return std::unexpected(damaged(std::string("no ") + what + " length"));
  uint32_t len;
  // Copied bytewise because the length may be unaligned; it takes the host's byte order, as
  // write_u32 does.
  std::memcpy(&len, bytes.data() + bytes.len() - 4, 4);
  OwnedBytes rest = bytes.slice(0, bytes.len() - 4);
  // Compared with the rest, not the whole, so the length cannot cover its own four bytes: of 10
  // bytes, at most 6 may be claimed.
  if (len > rest.len()) {
    return std::unexpected(damaged(std::string(what) + " longer than the column"));
  }
  return std::pair{std::move(rest), len};
}

}  // namespace

namespace detail {

IoResult<IndexAndValues> open_index_part(OwnedBytes bytes) {
  auto split = split_trailing_len(bytes, "column index");
  if (!split) return std::unexpected(split.error());
  auto& [rest, index_len] = *split;
  auto index = column_index::open_column_index(rest.slice(0, index_len));
  if (!index) return std::unexpected(index.error());
  return IndexAndValues{std::move(*index), rest.slice(index_len, rest.len())};
}

// An index that is neither optional nor multivalued passes unchecked.
IoResult<void> check_index_against_values(const ColumnIndex& index, uint32_t num_vals) {
  if (const auto* o = index.optional_index()) {
    if (o->num_non_nulls() != num_vals) {
      return std::unexpected(damaged("optional index and values disagree"));
    }
  } else if (const auto* m = index.multivalued_index()) {
    const auto& offsets = *m->start_index_column();
    // The offset at num_docs() ends the last document, so it must equal the value count. The
    // maximum is tested too, because offsets 0, 9, 3 over 3 values end correctly yet point past
    // the values in between.
    if (offsets.get_val(m->num_docs()) != num_vals || offsets.max_value() > num_vals) {
      return std::unexpected(damaged("start offsets and values disagree"));
    }
  }
  return {};
}

}  // namespace detail

IoResult<Column<kestrow_common::Ipv6Addr>> open_column_u128(OwnedBytes bytes) {
  return detail::open_column_with<kestrow_common::Ipv6Addr>(std::move(bytes),
                                                            column_values::open_u128_mapped);
}

IoResult<Column<uint64_t>> open_column_u128_as_compact_u64(OwnedBytes bytes) {
  return detail::open_column_with<uint64_t>(std::move(bytes),
                                            column_values::open_u128_as_compact_u64);
}

IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes) {
  auto split = split_trailing_len(bytes, "dictionary");
  if (!split) return std::unexpected(split.error());
  auto& [rest, dictionary_len] = *split;
  auto dictionary = TermDictionary::from_bytes(rest.slice(0, dictionary_len));
  if (!dictionary) return std::unexpected(dictionary.error());
  auto ords = open_column_u64<uint64_t>(rest.slice(dictionary_len, rest.len()));
  if (!ords) return std::unexpected(ords.error());
  // Ordinals count from 0, so with 3 terms the largest allowed is 2. The maximum is consulted only
  // when there are values.
  if (ords->values->num_vals() > 0 && ords->values->max_value() >= dictionary->num_terms()) {
    return std::unexpected(damaged("term ordinal beyond the dictionary"));
  }
  return BytesColumn{std::make_shared<const TermDictionary>(std::move(*dictionary)),
                     std::move(*ords)};
}

IoResult<void> write_u32(uint32_t v, kestrow_common::Write& out) {
  uint8_t bytes[4];
  std::memcpy(bytes, &v, 4);
  return out.write_all(bytes);
}

IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& index,
                                                const Iterable<uint64_t>& values,
                                                kestrow_common::Write& out) {
  // The index length is known only once the index is written, which is why it goes at the end and
  // not in front.
  auto index_len = column_index::serialize_column_index(index, out);
  if (!index_len) return std::unexpected(index_len.error());
  if (auto r = column_values::serialize_u64_based_column_values(
          values, {column_values::CodecType::Bitpacked, column_values::CodecType::BlockwiseLinear},
          out);
      !r) {
    return r;
  }
  return write_u32(*index_len, out);
}

IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& index,
                                                 const Iterable<kestrow_common::Ipv6Addr>& values,
                                                 kestrow_common::Write& out) {
  auto index_len = column_index::serialize_column_index(index, out);
  if (!index_len) return std::unexpected(index_len.error());
  if (auto r = column_values::serialize_column_values_u128(values, out); !r) return r;
  return write_u32(*index_len, out);
}

IoResult<std::vector<std::vector<uint8_t>>> BytesColumn::terms() const {
  auto stream = dictionary->stream();
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::vector<uint8_t>> out;
  while (stream->advance()) out.emplace_back(stream->key().begin(), stream->key().end());
  // advance() returns false both at the end and on a failed read, so without this check a partial
  // list would pass for the complete one.
  if (auto r = stream->status(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kestrow_columnar::column
