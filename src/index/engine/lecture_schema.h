#pragma once
// The seven fields every chunk document of the lecture search index carries, in their fixed order
// (field ids 0 to 6): course, session_id, source and doc_id as whole-value ("raw") terms without
// frequencies; page and timestamp_ms as stored, unindexed unsigned values; text through the
// "default" tokenizer with frequencies and positions. Every field is stored, none is fast.
// In stored values 0 (page, timestamp_ms) and "" (doc_id) stand for "no value".
#include "kestrow/schema/field.h"
#include "kestrow/schema/schema.h"

namespace marrowby_lib::index {

struct IndexFields {
  kestrow::schema::Field course{0};
  kestrow::schema::Field session_id{1};
  kestrow::schema::Field source{2};
  kestrow::schema::Field doc_id{3};
  kestrow::schema::Field page{4};
  kestrow::schema::Field timestamp_ms{5};
  kestrow::schema::Field text{6};
};

// The schema in field order; its field ids are those of IndexFields.
kestrow::schema::Schema lecture_schema();

}  // namespace marrowby_lib::index
