/*
 * Forwards these DocSet methods to the free functions of docset_default, passing the set itself,
 * so that their logic is kept in one place.
 */
#include "kestrow/formats/query/docset.h"

namespace kestrow::formats::query {

DocId DocSet::seek(DocId target) { return docset_default::seek(*this, target); }

size_t DocSet::fill_buffer(DocBlock buffer) { return docset_default::fill_buffer(*this, buffer); }

uint32_t DocSet::count(const fastfield::AliveBitSet& alive_bitset) {
  return docset_default::count(*this, alive_bitset);
}

uint32_t DocSet::count_including_deleted() {
  return docset_default::count_including_deleted(*this);
}

}  // namespace kestrow::formats::query
