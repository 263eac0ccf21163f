/*
 * Builds and opens a term dictionary made of two parts: an FST that maps a key to its ordinal, and
 * a store that holds the term info for each ordinal. The builder writes the FST, then the store,
 * then a footer with the store's length and the format version. Opening goes backwards from the
 * end, because the footer is what tells where the two parts meet. TermDictionary::open also
 * expects a type tag after the footer; the builder does not write one, so its bare output goes to
 * open_fst_dictionary.
 */
#include "kestrow/formats/termdict/term_dictionary.h"

#include <fmt/format.h>

#include <cstring>

#include "kestrow_common/assert.h"
#include "kestrow_common/serialize.h"

namespace kestrow::formats::termdict {

namespace {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

IoError unsupported(const char* what, uint32_t expected, uint32_t found) {
  return IoError::make(IoErrorKind::Other,
                       fmt::format("Unsuported {}, expected {}, found {}", what, expected, found));
}

// An I/O error inside the FST error is passed on unchanged so that its kind survives; others
// become Other with their message.
IoError from_fst_error(kestrow_fst::Error error) {
  if (const auto* io = error.io_error()) return *io;
  return IoError::make(IoErrorKind::Other, error.message());
}

template <typename T>
kestrow_common::IoResult<T> read_le(const kestrow_common::FileSlice& slice, uint64_t at) {
  auto bytes = slice.read_bytes_slice({at, at + sizeof(T)});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  T v;
  // The bytes may lie at any alignment, so the value is copied, not cast.
  std::memcpy(&v, bytes->data(), sizeof(T));
  return v;
}

// Built on first use and kept for the life of the process. It goes through the regular builder, so
// it follows the same format as other dictionaries. Writing to memory is not expected to fail,
// hence assertions and no error result.
const kestrow_common::OwnedBytes& empty_term_dict_file() {
  static const kestrow_common::OwnedBytes bytes = [] {
    kestrow_common::VecWriter out;
    auto builder = TermDictionaryBuilder::create(out);
    KESTROW_ASSERT(builder.has_value(), "failed to build the empty term dictionary");
    KESTROW_ASSERT(std::move(*builder).finish().has_value(),
                   "failed to build the empty term dictionary");
    return kestrow_common::OwnedBytes::from_vector(out.take());
  }();
  return bytes;
}

}  // namespace

// The builder keeps a pointer to `out`, which must outlive it.
kestrow_common::IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(
    kestrow_common::Write& out) {
  auto fst = FstBuilder::new_type(&out, 0);
  if (!fst) return std::unexpected(from_fst_error(std::move(fst.error())));
  return TermDictionaryBuilder(std::move(*fst), &out);
}

// Adds the key alone; its term info goes into store_ separately and must have the same position
// there, since lookups use the ordinal for both. The ordinal advances only on success, so a
// refused key leaves no hole in the numbering.
kestrow_common::IoResult<void> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  if (auto r = fst_.insert(key, next_ord_); !r) return std::unexpected(from_fst_error(r.error()));
  ++next_ord_;
  return {};
}

kestrow_common::IoResult<void> TermDictionaryBuilder::finish() && {
  // The FST shares the output with what follows, so it has to be completed before the store's
  // first byte is written.
  auto sink = std::move(fst_).into_inner();
  if (!sink) return std::unexpected(from_fst_error(std::move(sink.error())));
  auto store_len = store_.serialize(*out_);
  if (!store_len) return std::unexpected(std::move(store_len.error()));
  // Twelve bytes: the u64 store length, then the u32 version. open_fst_dictionary reads them at
  // offsets 0 and 8.
  std::vector<uint8_t> footer;
  (void)kestrow_common::serialize_value<uint64_t>(*store_len, footer);
  (void)kestrow_common::serialize_value<uint32_t>(FST_DICTIONARY_VERSION, footer);
  if (auto r = out_->write_all(footer); !r) return r;
  return out_->flush();
}

kestrow_common::IoResult<TermDictionary> TermDictionary::open(
    const kestrow_common::FileSlice& section) {
  if (section.len() < 4) return std::unexpected(kestrow_common::unexpected_eof_error());
  auto [body, type_slice] = section.split_from_end(4);
  auto dictionary_type = read_le<uint32_t>(type_slice, 0);
  if (!dictionary_type) return std::unexpected(std::move(dictionary_type.error()));
  // Checked before the rest is parsed, because the layout of the body depends on the type.
  if (*dictionary_type != FST_DICTIONARY_TYPE) {
    return std::unexpected(unsupported("dictionary type", FST_DICTIONARY_TYPE, *dictionary_type));
  }
  return open_fst_dictionary(body);
}

// With a 112-byte body and a store length of 40, the footer takes the last 12 bytes, the store the
// 40 before it, and the FST the first 60.
kestrow_common::IoResult<TermDictionary> TermDictionary::open_fst_dictionary(
    const kestrow_common::FileSlice& body) {
  if (body.len() < 12) return std::unexpected(kestrow_common::unexpected_eof_error());
  auto [main, footer] = body.split_from_end(12);
  auto store_len = read_le<uint64_t>(footer, 0);
  if (!store_len) return std::unexpected(std::move(store_len.error()));
  auto version = read_le<uint32_t>(footer, 8);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != FST_DICTIONARY_VERSION) {
    return std::unexpected(unsupported("fst version", FST_DICTIONARY_VERSION, *version));
  }
  // The length comes from the file and must be checked before it is used to split.
  if (*store_len > main.len()) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData,
        fmt::format("term info store length {} exceeds the {} bytes of the term dictionary",
                    *store_len, main.len())));
  }
  auto [fst_slice, store_slice] = main.split_from_end(*store_len);
  auto fst_bytes = fst_slice.read_bytes();
  if (!fst_bytes) return std::unexpected(std::move(fst_bytes.error()));
  auto fst = kestrow_fst::raw::Fst::open(std::move(*fst_bytes));
  if (!fst) {
    return std::unexpected(IoError::make(IoErrorKind::InvalidData,
                                         "Fst data is corrupted: " + fst.error().debug_string()));
  }
  auto store = TermInfoStore::open(store_slice);
  if (!store) return std::unexpected(std::move(store.error()));
  return TermDictionary(std::move(*fst), std::move(*store));
}

// Skips the type check, as the cached bytes carry no tag.
TermDictionary TermDictionary::empty() {
  auto dictionary =
      open_fst_dictionary(kestrow_common::FileSlice::from_bytes(empty_term_dict_file()));
  KESTROW_ASSERT(dictionary.has_value(), "failed to open the empty term dictionary");
  return std::move(*dictionary);
}

// A key that is absent gives an empty optional; an error means the key exists but its term info
// could not be read.
kestrow_common::IoResult<std::optional<TermInfo>> TermDictionary::term_info(
    std::span<const uint8_t> key) const {
  const auto ord = get(key);
  if (!ord) return std::optional<TermInfo>();
  auto info = term_info_from_ord(*ord);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::optional<TermInfo>(*info);
}

}  // namespace kestrow::formats::termdict
