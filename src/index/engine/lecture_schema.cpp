#include "index/engine/lecture_schema.h"

#include "kestrow/schema/field_entry.h"
#include "kestrow/schema/options.h"

namespace marrowby_lib::index {

namespace {

using kestrow::schema::FieldEntry;
using kestrow::schema::IndexRecordOption;
using kestrow::schema::NumericOptions;
using kestrow::schema::TextFieldIndexing;
using kestrow::schema::TextOptions;

TextOptions stored_text(const char* tokenizer, IndexRecordOption record) {
  TextOptions o;
  o.indexing = TextFieldIndexing{.tokenizer = tokenizer, .fieldnorms = true, .record = record};
  o.stored = true;
  return o;
}

NumericOptions stored_only() { return NumericOptions{.stored = true}; }

}  // namespace

kestrow::schema::Schema lecture_schema() {
  const TextOptions keyword = stored_text("raw", IndexRecordOption::Basic);
  auto builder = kestrow::schema::Schema::builder();
  builder.add_text_field("course", keyword);
  builder.add_text_field("session_id", keyword);
  builder.add_text_field("source", keyword);
  builder.add_text_field("doc_id", keyword);
  builder.add_field(FieldEntry::new_u64("page", stored_only()));
  builder.add_field(FieldEntry::new_u64("timestamp_ms", stored_only()));
  builder.add_text_field("text", stored_text("default", IndexRecordOption::WithFreqsAndPositions));
  return std::move(builder).build();
}

}  // namespace marrowby_lib::index
