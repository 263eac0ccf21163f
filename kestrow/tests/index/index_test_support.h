// Helpers of the index tests: schemas, fixed segment ids and meta.json texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kestrow/index/index_meta.h"
#include "kestrow/schema/schema.h"

namespace kestrow::index::testing {

// title: indexed text (positions, norms, "default"), stored. page: u64 indexed, fast, stored.
inline schema::Schema lecture_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions title;
  title.indexing =
      schema::TextFieldIndexing{"default", true, schema::IndexRecordOption::WithFreqsAndPositions};
  title.stored = true;
  b.add_text_field("title", title);
  schema::NumericOptions page;
  page.indexed = true;
  page.fast = true;
  page.stored = true;
  b.add_field(schema::FieldEntry::new_u64("page", page));
  return std::move(b).build();
}

inline SegmentId id_of(const char* hex32) { return *SegmentId::from_uuid_string(hex32); }

inline std::string text_of(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace kestrow::index::testing
