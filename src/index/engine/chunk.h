#pragma once
// A chunk: one unit of the lecture search index (a transcript line, a live highlight or note, a
// slide page with text) as the rebuild produces it, and the engine document it becomes.
#include <cstdint>
#include <string>

#include "index/chunk_hit.h"
#include "index/engine/lecture_schema.h"
#include "kestrow/documents/schema/document.h"

namespace marrowby_lib::index {

struct Chunk {
  ChunkSource source = ChunkSource::Transcript;
  std::string course;         // course folder name
  std::string session_id;     // session folder name
  std::string doc_id;         // slide document id; "" for none
  uint64_t page = 0;          // 1-based slide page; 0 for none
  uint64_t timestamp_ms = 0;  // into the recording; 0 for none
  std::string text;           // trimmed, never empty

  bool operator==(const Chunk&) const = default;
};

// The chunk's document: each of the seven fields once, in field order.
kestrow::documents::schema::KestrowDocument to_document(const Chunk& chunk,
                                                        const IndexFields& fields);

}  // namespace marrowby_lib::index
