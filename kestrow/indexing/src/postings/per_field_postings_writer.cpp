/*
 * Chooses, for each field of a schema, the postings writer and the recorder that decides how much
 * is kept per term: document ids, frequencies, or frequencies and positions. for_schema runs this
 * choice over all entries and collects the writers in schema order.
 */
#include "kestrow/indexing/postings/per_field_postings_writer.h"

#include "kestrow/indexing/postings/json_postings_writer.h"

namespace kestrow::indexing::postings {

namespace {

template <template <typename> class Writer>
std::unique_ptr<PostingsWriter> writer_for(const documents::schema::TextFieldIndexing* indexing) {
  // Without text indexing options only document ids are recorded.
  const auto option =
      indexing != nullptr ? indexing->record : documents::schema::IndexRecordOption::Basic;
  switch (option) {
    case documents::schema::IndexRecordOption::Basic:
      return std::make_unique<Writer<DocIdRecorder>>();
    case documents::schema::IndexRecordOption::WithFreqs:
      return std::make_unique<Writer<TermFrequencyRecorder>>();
    case documents::schema::IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}

}  // namespace

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(
    const documents::schema::FieldEntry& entry) {
  const documents::schema::FieldType& type = entry.field_type();
  switch (type.tag()) {
    case documents::schema::FieldType::Tag::Str:
      return writer_for<SpecializedPostingsWriter>(type.text_indexing());
    case documents::schema::FieldType::Tag::JsonObject:
      return writer_for<JsonPostingsWriter>(type.text_indexing());
    // The other types index each value at position 0 and use no frequencies, so document ids
    // suffice.
    default:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
  }
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const documents::schema::Schema& schema) {
  PerFieldPostingsWriter out;
  for (const documents::schema::FieldEntry& entry : schema.entries()) {
    // Fields that are not indexed get a writer too, which keeps the list in step with the schema's
    // entries.
    out.writers_.push_back(posting_writer_from_field_entry(entry));
  }
  return out;
}

}  // namespace kestrow::indexing::postings
