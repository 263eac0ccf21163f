// PerFieldPostingsWriter: one postings writer per schema field, in field order, of the kind its
// field entry calls for (recorder by record option; JSON fields get the JSON writer; every
// non-text field records document ids only).
#pragma once

#include <memory>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/indexing/postings/postings_writer.h"

namespace kestrow::indexing::postings {

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(
    const documents::schema::FieldEntry& entry);

class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const documents::schema::Schema& schema);

  PostingsWriter& get_for_field(documents::schema::Field field) {
    return *writers_[field.field_id()];
  }
  const PostingsWriter& get_for_field(documents::schema::Field field) const {
    return *writers_[field.field_id()];
  }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

}  // namespace kestrow::indexing::postings
