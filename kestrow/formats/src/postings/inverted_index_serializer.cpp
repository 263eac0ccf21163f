/*
 * Writes the terms, postings and positions of an inverted index into three composite files, with
 * one section per field in each. new_field opens the sections and hands them to a FieldSerializer,
 * which takes new_term, the term's data and close_term in turn until close finishes the
 * dictionary. The byte ranges in a term's info come from the running counts of the postings and
 * positions serializers, read once before and once after the term. A FieldSerializer keeps plain
 * pointers to its sections, so it must not outlive the InvertedIndexSerializer that made it.
 */
#include "kestrow/formats/postings/inverted_index_serializer.h"

#include "kestrow_common/assert.h"
#include "kestrow_common/run_beside.h"
#include "kestrow_common/serialize.h"

namespace kestrow::formats::postings {

// A field without text indexing options counts as Basic, so its postings carry no term
// frequencies.
documents::schema::IndexRecordOption field_record_option(
    const documents::schema::FieldEntry& entry) {
  const documents::schema::TextFieldIndexing* indexing = entry.field_type().text_indexing();
  return indexing != nullptr ? indexing->record : documents::schema::IndexRecordOption::Basic;
}

FieldSerializer::FieldSerializer(termdict::TermDictionaryBuilder term_dictionary,
                                 SectionWriter& terms, SectionWriter& postings,
                                 SectionWriter* positions,
                                 documents::schema::IndexRecordOption mode,
                                 std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                 float average_fieldnorm)
    : term_dictionary_(std::move(term_dictionary)),
      terms_(&terms),
      postings_out_(&postings),
      positions_out_(positions),
      postings_(mode, std::move(fieldnorm_reader), average_fieldnorm) {
  // positions_ is engaged exactly when a positions section was given. close_term tests positions_
  // and then dereferences positions_out_, so the two must agree.
  if (positions != nullptr) positions_.emplace();
}

kestrow_common::IoResult<void> FieldSerializer::new_term(std::span<const uint8_t> term,
                                                         uint32_t term_doc_freq,
                                                         bool record_term_freq) {
  KESTROW_ASSERT(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_.new_term(term_doc_freq, record_term_freq);
  // Both ranges start out empty at the current end, and close_term moves only their ends: after
  // 5000 bytes of postings the range begins as [5000, 5000). The count covers what the postings
  // serializer's close_term wrote, not the token count that new_field puts at the head of the
  // section.
  const uint64_t p = postings_.written_bytes();
  const uint64_t q = positions_ ? positions_->written_bytes() : 0;
  current_term_info_ = TermInfo{0, {p, p}, {q, q}};
  // The key goes in now and its value only in close_term, once the ranges are known. The assertion
  // above keeps two keys from going in without a value between them.
  return term_dictionary_.insert_key(term);
}

// The field must have been opened with a positions section, since positions_ is dereferenced here.
void FieldSerializer::write_positions(uint32_t term_freq, std::span<const uint32_t> pos_deltas) {
  KESTROW_ASSERT(pos_deltas.size() == term_freq,
                 "the number of position deltas must equal the term frequency");
  positions_->write_positions_delta(pos_deltas);
}

// Does nothing when no term is open, so close can call it whether or not the last term was closed.
// On an error term_open_ stays true, and a later new_term then trips its assertion.
kestrow_common::IoResult<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  if (auto r = postings_.close_term(current_term_info_.doc_freq, *postings_out_); !r)
    return std::unexpected(std::move(r.error()));
  // The end is read after the flush above because the postings serializer buffers a term and
  // counts its bytes only when they are written out.
  current_term_info_.postings_range.end = postings_.written_bytes();
  if (positions_) {
    if (auto r = positions_->close_term(*positions_out_); !r)
      return std::unexpected(std::move(r.error()));
    current_term_info_.positions_range.end = positions_->written_bytes();
  }
  // TermInfo stores each length in 32 bits, so both ranges are checked before the value enters the
  // dictionary. Only the error matters here; the returned lengths are dropped.
  if (auto r = checked_range_len(current_term_info_.postings_range, "postings"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = checked_range_len(current_term_info_.positions_range, "positions"); !r)
    return std::unexpected(std::move(r.error()));
  term_dictionary_.insert_value(current_term_info_);
  term_open_ = false;
  return {};
}

// The last term must be closed first, because its value has to be in the dictionary before finish.
// The dictionary type follows finish, so it comes after the dictionary in the terms section.
kestrow_common::IoResult<void> FieldSerializer::close() && {
  if (auto r = close_term(); !r) return r;
  if (positions_out_ != nullptr) {
    if (auto r = positions_out_->flush(); !r) return r;
  }
  if (auto r = std::move(term_dictionary_).finish(); !r) return r;
  return kestrow_common::serialize_value<uint32_t>(termdict::FST_DICTIONARY_TYPE, *terms_);
}

// The composite writers live on the heap, so moving the serializer does not move them, and the
// sections a FieldSerializer points to stay in place.
InvertedIndexSerializer::InvertedIndexSerializer(documents::schema::Schema schema,
                                                 files::directory::WritePtr terms,
                                                 files::directory::WritePtr postings,
                                                 files::directory::WritePtr positions)
    : schema_(std::move(schema)),
      terms_write_(std::make_unique<files::directory::CompositeWrite<>>(std::move(terms))),
      postings_write_(std::make_unique<files::directory::CompositeWrite<>>(std::move(postings))),
      positions_write_(std::make_unique<files::directory::CompositeWrite<>>(std::move(positions))) {
}

Result<InvertedIndexSerializer> InvertedIndexSerializer::open(
    documents::schema::Schema schema, const files::directory::Directory& directory,
    const files::directory::Path& terms_path, const files::directory::Path& postings_path,
    const files::directory::Path& positions_path) {
  auto terms = directory.open_write(terms_path);
  if (!terms) return std::unexpected(KestrowError(std::move(terms.error())));
  auto postings = directory.open_write(postings_path);
  if (!postings) return std::unexpected(KestrowError(std::move(postings.error())));
  auto positions = directory.open_write(positions_path);
  if (!positions) return std::unexpected(KestrowError(std::move(positions.error())));
  return InvertedIndexSerializer(std::move(schema), std::move(*terms), std::move(*postings),
                                 std::move(*positions));
}

kestrow_common::IoResult<FieldSerializer> InvertedIndexSerializer::new_field(
    documents::schema::Field field, uint64_t total_num_tokens,
    std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  const documents::schema::IndexRecordOption mode =
      field_record_option(schema_.get_field_entry(field));
  auto& terms = terms_write_->for_field(field.field_id());
  auto& postings = postings_write_->for_field(field.field_id());
  // The positions section is requested for every field. Without positions in the mode the
  // FieldSerializer gets a null pointer instead and writes nothing to it.
  auto& positions = positions_write_->for_field(field.field_id());
  // The token count must go in before the first term, as it stands at the head of the postings
  // section.
  if (auto r = kestrow_common::serialize_value<uint64_t>(total_num_tokens, postings); !r)
    return std::unexpected(std::move(r.error()));
  auto term_dictionary = termdict::TermDictionaryBuilder::create(terms);
  if (!term_dictionary) return std::unexpected(std::move(term_dictionary.error()));
  // With a reader this is tokens per document: 1200 tokens over 100 documents give 12.0. Without
  // one it stays 0 and goes unused, because PostingsSerializer builds a weight only when it has a
  // reader with at least one document.
  float average_fieldnorm = 0.0f;
  if (fieldnorm_reader) {
    average_fieldnorm =
        static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader->num_docs());
  }
  return FieldSerializer(std::move(*term_dictionary), terms, postings,
                         documents::schema::has_positions(mode) ? &positions : nullptr, mode,
                         std::move(fieldnorm_reader), average_fieldnorm);
}

kestrow_common::IoResult<void> InvertedIndexSerializer::close() && {
  // Each close ends with a sync to disk: the three run side by side so that the syncs overlap.
  auto terms = kestrow_common::run_beside([this] { return std::move(*terms_write_).close(); });
  auto postings =
      kestrow_common::run_beside([this] { return std::move(*postings_write_).close(); });
  kestrow_common::IoResult<void> positions = std::move(*positions_write_).close();
  // Both results are collected before any is checked, so no return happens while a close is still
  // using its writer. When several fail, the terms error is reported first, then postings, then
  // positions.
  kestrow_common::IoResult<void> terms_closed = terms.get();
  kestrow_common::IoResult<void> postings_closed = postings.get();
  if (!terms_closed) return terms_closed;
  if (!postings_closed) return postings_closed;
  return positions;
}

}  // namespace kestrow::formats::postings
