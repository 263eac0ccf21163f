// Helpers of the index tests: schemas, fixed segment ids and meta.json texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/segment/index/index_meta.h"

namespace kestrow::segment::index::testing {

// title: indexed text (positions, norms, "default"), stored. page: u64 indexed, fast, stored.
inline documents::schema::Schema lecture_schema() {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions title;
  title.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  title.stored = true;
  b.add_text_field("title", title);
  documents::schema::NumericOptions page;
  page.indexed = true;
  page.fast = true;
  page.stored = true;
  b.add_field(documents::schema::FieldEntry::new_u64("page", page));
  return std::move(b).build();
}

inline SegmentId id_of(const char* hex32) { return *SegmentId::from_uuid_string(hex32); }

inline std::string text_of(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace kestrow::segment::index::testing
