// BitSetDocSet: the documents of a BitSet (doc d is present when bit d mod 64 of word d div 64 is
// set), in increasing order. It takes set bits lowest first, one 64-bit word at a time, and a seek
// into a later word jumps straight to it.
#pragma once

#include "kestrow/formats/query/docset.h"
#include "kestrow/search/query/scorer.h"
#include "kestrow_common/bitset.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::DocSet;

class BitSetDocSet final : public WithDirectDefaults<BitSetDocSet, DocSet> {
 public:
  // Positioned on the set's first document (TERMINATED for an empty set).
  explicit BitSetDocSet(kestrow_common::BitSet bitset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The number of documents in the set.
  uint32_t size_hint() const override { return static_cast<uint32_t>(bitset_.len()); }

 private:
  kestrow_common::BitSet bitset_;
  uint32_t cursor_bucket_ = 0;
  // The bits of the cursor bucket not returned yet.
  uint64_t cursor_word_ = 0;
  DocId doc_ = 0;
};

}  // namespace kestrow::search::query
