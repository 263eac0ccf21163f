// Real segments of a real index, written with the engine's own serializers (the index
// writer is not part of the engine yet), and commits of them to meta.json.
//
// `write_segment` writes one finished segment: the term dictionaries, postings and positions of
// every indexed field (text through the field's analyzer from the index's tokenizers; u64, i64,
// f64, bool and date values as their term bytes, one token each), the field norms, the document
// store with the index's store settings, a ".fast" file of its fast values and, for deleted
// documents, the ".del" file. `commit` writes meta.json listing exactly the given segments. Used by
// the engine's tests and by the benchmarks that search real segments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/files/error.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/segment/index/segment_component.h"
#include "kestrow/segment/index/segment_meta.h"

namespace kestrow::testing {

// A schema with one field of each kind the readers tell apart.
struct TestSchema {
  documents::schema::Schema schema;
  documents::schema::Field body;   // text, positions and norms, stored
  documents::schema::Field tag;    // text, frequencies, no norms
  documents::schema::Field note;   // text, stored, not indexed
  documents::schema::Field page;   // u64, indexed with norms, stored
  documents::schema::Field count;  // u64, stored, not indexed
};
TestSchema test_schema();

struct SegmentContent {
  std::vector<documents::schema::KestrowDocument> docs = {};
  // Documents marked deleted in a ".del" file named by delete_opstamp.
  std::vector<uint32_t> deleted = {};
  uint64_t delete_opstamp = 1;
  // Fields left out of the term, postings and positions files.
  std::set<uint32_t> skipped_fields = {};
  // Leave the ".pos" file out.
  bool write_positions_file = true;
};

// A new index of the schema in the directory.
Result<handle::index::Index> create_index(const files::directory::Directory& directory,
                                          documents::schema::Schema schema);

Result<segment::index::SegmentMeta> write_segment(const handle::index::Index& index,
                                                  const SegmentContent& content);

// Writes meta.json with exactly these segments, in this order.
Result<void> commit(const handle::index::Index& index,
                    const std::vector<segment::index::SegmentMeta>& segments, uint64_t opstamp = 1);

// Deletes one component file of a segment and opens it anew for writing (the footer is added when
// the writer is terminated), to put damaged or hand-made content in its place.
Result<files::directory::WritePtr> rewrite_segment_file(const handle::index::Index& index,
                                                        const segment::index::SegmentMeta& meta,
                                                        segment::index::SegmentFileKind kind);
// The same with this whole body, terminated.
Result<void> replace_segment_file(const handle::index::Index& index,
                                  const segment::index::SegmentMeta& meta,
                                  segment::index::SegmentFileKind kind,
                                  std::span<const uint8_t> body);

// A document with these text values for the field.
documents::schema::KestrowDocument text_doc(documents::schema::Field field, std::string_view text);

}  // namespace kestrow::testing
