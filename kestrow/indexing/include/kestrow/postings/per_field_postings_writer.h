// PerFieldPostingsWriter: one postings writer per schema field, in field order, of the kind its
// field entry calls for (recorder by record option; JSON fields get the JSON writer; every
// non-text field records document ids only).
#pragma once

#include <memory>
#include <vector>

#include "kestrow/postings/postings_writer.h"
#include "kestrow/schema/schema.h"

namespace kestrow::postings {

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const schema::FieldEntry& entry);

class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const schema::Schema& schema);

  PostingsWriter& get_for_field(schema::Field field) { return *writers_[field.field_id()]; }
  const PostingsWriter& get_for_field(schema::Field field) const {
    return *writers_[field.field_id()];
  }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

}  // namespace kestrow::postings
