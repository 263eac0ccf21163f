// TermDictionary: one field's terms of one segment, mapped to ordinals by an FST and to their
// TermInfo by the term-info store; TermDictionaryBuilder writes one.
//
// A field's ".term" section: the FST (key = the term's value bytes, output = its ordinal), the
// term-info store, u64 LE store length, u32 LE FST dictionary version 1, u32 LE dictionary type 1
// (the type word is appended by the field serializer). Keys go in in strictly increasing byte
// order and are numbered 0, 1, 2, ... Dictionaries are immutable, cheap to copy (shared bytes) and
// read by any number of threads; builders and streams belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrow/formats/postings/term_info.h"
#include "kestrow/formats/termdict/term_info_store.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"
#include "kestrow_fst/fst.h"

namespace kestrow::formats::termdict {

inline constexpr uint32_t FST_DICTIONARY_VERSION = 1;
inline constexpr uint32_t FST_DICTIONARY_TYPE = 1;

template <kestrow_fst::inner_automaton::Automaton A>
class TermStreamerBuilder;
template <kestrow_fst::inner_automaton::Automaton A>
class TermStreamer;

class TermDictionaryBuilder {
 public:
  // Writes the FST header into the section. The writer must outlive the builder.
  static kestrow_common::IoResult<TermDictionaryBuilder> create(kestrow_common::Write& out);

  // Numbers the key with the next ordinal. A key not above the previous one is refused with the
  // FST's order error as an I/O error of kind Other; a write failure is returned as it is.
  kestrow_common::IoResult<void> insert_key(std::span<const uint8_t> key);
  // The TermInfo of the key just inserted.
  void insert_value(const TermInfo& term_info) { store_.write_term_info(term_info); }
  // Ends the FST, writes the term-info store, its length and the version word 1.
  kestrow_common::IoResult<void> finish() &&;

 private:
  using FstBuilder = kestrow_fst::raw::build::Builder<kestrow_common::Write*>;
  TermDictionaryBuilder(FstBuilder fst, kestrow_common::Write* out)
      : fst_(std::move(fst)), out_(out) {}

  FstBuilder fst_;
  kestrow_common::Write* out_;
  TermInfoStoreWriter store_;
  uint64_t next_ord_ = 0;
};

class TermDictionary {
 public:
  // Opens a ".term" section. Errors (I/O errors): a short footer or store header "failed to fill
  // whole buffer"; "Unsuported dictionary type, expected 1, found N"; "Unsuported fst version,
  // expected 1, found N"; a store length past the section (InvalidData); "Fst data is corrupted:
  // .." (InvalidData); a damaged store (InvalidData).
  static kestrow_common::IoResult<TermDictionary> open(const kestrow_common::FileSlice& section);
  // The dictionary without terms, its bytes built once per process.
  static TermDictionary empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  // The ordinal of a key (the term's value bytes), or nothing when the segment lacks the term.
  std::optional<uint64_t> get(std::span<const uint8_t> key) const { return fst_.get(key); }
  kestrow_common::IoResult<TermInfo> term_info_from_ord(uint64_t term_ord) const {
    return store_.get(term_ord);
  }
  // The key's TermInfo, nothing when absent, or an error from a damaged store.
  kestrow_common::IoResult<std::optional<TermInfo>> term_info(std::span<const uint8_t> key) const;

  // All terms, to be narrowed with ge/gt/le/lt.
  TermStreamerBuilder<kestrow_fst::inner_automaton::AlwaysMatch> range() const;
  // The terms the automaton accepts (it is kept alive by the streams).
  template <kestrow_fst::inner_automaton::Automaton A>
  TermStreamerBuilder<A> search(std::shared_ptr<const A> automaton) const;
  // Every term, in order.
  TermStreamer<kestrow_fst::inner_automaton::AlwaysMatch> stream() const;

  const kestrow_fst::raw::Fst& fst() const { return fst_; }
  const TermInfoStore& term_info_store() const { return store_; }

 private:
  static kestrow_common::IoResult<TermDictionary> open_fst_dictionary(
      const kestrow_common::FileSlice& body);
  TermDictionary(kestrow_fst::raw::Fst fst, TermInfoStore store)
      : fst_(std::move(fst)), store_(std::move(store)) {}

  kestrow_fst::raw::Fst fst_;
  TermInfoStore store_;
};

}  // namespace kestrow::formats::termdict

#include "kestrow/formats/termdict/term_streamer.h"
