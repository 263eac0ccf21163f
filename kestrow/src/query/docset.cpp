/*
 * Walks a stream of doc ids with only doc() and advance(): each helper begins at the current
 * document and moves forward, with TERMINATED marking the end.
 */
#include "kestrow/query/docset.h"

namespace kestrow::query {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

size_t DocSet::fill_buffer(DocBlock buffer) {
  if (doc() == TERMINATED) return 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = doc();
    // A full buffer can still be the last one; the next call then returns 0.
    if (advance() == TERMINATED) return i + 1;
  }
  return buffer.size();
}

uint32_t DocSet::count(const fastfield::AliveBitSet& alive_bitset) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive_bitset.is_alive(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace kestrow::query
