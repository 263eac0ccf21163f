#include "kestrow/postings/per_field_postings_writer.h"

#include "kestrow/postings/json_postings_writer.h"

namespace kestrow::postings {

namespace {

template <template <typename> class Writer>
std::unique_ptr<PostingsWriter> writer_for(const schema::TextFieldIndexing* indexing) {
  const auto option = indexing != nullptr ? indexing->record : schema::IndexRecordOption::Basic;
  switch (option) {
    case schema::IndexRecordOption::Basic:
      return std::make_unique<Writer<DocIdRecorder>>();
    case schema::IndexRecordOption::WithFreqs:
      return std::make_unique<Writer<TermFrequencyRecorder>>();
    case schema::IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}

}  // namespace

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  switch (type.tag()) {
    case schema::FieldType::Tag::Str:
      return writer_for<SpecializedPostingsWriter>(type.text_indexing());
    case schema::FieldType::Tag::JsonObject:
      return writer_for<JsonPostingsWriter>(type.text_indexing());
    default:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
  }
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const schema::Schema& schema) {
  PerFieldPostingsWriter out;
  for (const schema::FieldEntry& entry : schema.entries()) {
    out.writers_.push_back(posting_writer_from_field_entry(entry));
  }
  return out;
}

}  // namespace kestrow::postings
