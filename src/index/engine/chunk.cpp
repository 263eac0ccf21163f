/*
 * Turns a chunk into the engine document that the index writer adds, passing the "" and 0 of
 * absent values on as they are.
 */
#include "index/engine/chunk.h"

namespace marrowby_lib::index {

kestrow::documents::schema::KestrowDocument to_document(const Chunk& chunk,
                                                        const IndexFields& fields) {
  kestrow::documents::schema::KestrowDocument doc;
  doc.reserve(7);
  doc.add_text(fields.course, chunk.course);
  doc.add_text(fields.session_id, chunk.session_id);
  // Written as the name, such as "slide", which source_from_name can read back.
  doc.add_text(fields.source, source_name(chunk.source));
  doc.add_text(fields.doc_id, chunk.doc_id);
  doc.add_u64(fields.page, chunk.page);
  doc.add_u64(fields.timestamp_ms, chunk.timestamp_ms);
  doc.add_text(fields.text, chunk.text);
  return doc;
}

}  // namespace marrowby_lib::index
