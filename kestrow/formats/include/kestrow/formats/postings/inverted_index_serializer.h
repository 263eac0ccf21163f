// InvertedIndexSerializer: owns the ".term", ".idx" and ".pos" composite files of a new segment and
// hands out one FieldSerializer per indexed field, which writes the field's term dictionary,
// postings and positions term by term.
//
// A field's postings section starts with its u64 LE token count; the TermInfo postings offsets
// count from the byte after it. Positions offsets count from the start of the positions section,
// which stays empty for fields without positions. Callers go field by field (each at most once),
// term by term in increasing term-byte order, document by document in increasing doc id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/positions/position_serializer.h"
#include "kestrow/formats/postings/postings_serializer.h"
#include "kestrow/formats/postings/term_info.h"
#include "kestrow/formats/termdict/term_dictionary.h"

namespace kestrow::formats::postings {

// The record option a field's postings are written with: its indexing options' for text and JSON
// fields, "basic" for every other field and for text or JSON fields without indexing options.
documents::schema::IndexRecordOption field_record_option(
    const documents::schema::FieldEntry& entry);

class FieldSerializer {
 public:
  using SectionWriter = files::directory::CompositeWrite<>::SectionWriter;

  // Starts a term: its value bytes (the dictionary key), the number of documents that follow (for
  // the BM25 weight of its block maxima) and whether it records frequencies. A term still open is
  // the assertion "Called new_term, while the previous term was not closed.".
  kestrow_common::IoResult<void> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                          bool record_term_freq);
  // Adds a document; with positions, pos_deltas must hold term_freq values (assertion otherwise).
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> pos_deltas) {
    ++current_term_info_.doc_freq;
    postings_.write_doc(doc, term_freq);
    if (positions_) write_positions(term_freq, pos_deltas);
  }
  // Ends the open term (nothing when none is). A term whose postings or positions pass 4 GiB is an
  // InvalidInput error: the segment cannot describe it.
  kestrow_common::IoResult<void> close_term();
  // Ends the field: closes the term, finishes the dictionary and appends its type word.
  kestrow_common::IoResult<void> close() &&;

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(termdict::TermDictionaryBuilder term_dictionary, SectionWriter& terms,
                  SectionWriter& postings, SectionWriter* positions,
                  documents::schema::IndexRecordOption mode,
                  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                  float average_fieldnorm);
  void write_positions(uint32_t term_freq, std::span<const uint32_t> pos_deltas);

  termdict::TermDictionaryBuilder term_dictionary_;
  SectionWriter* terms_;
  SectionWriter* postings_out_;
  SectionWriter* positions_out_;
  PostingsSerializer postings_;
  std::optional<positions::PositionSerializer> positions_;
  TermInfo current_term_info_;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(documents::schema::Schema schema, files::directory::WritePtr terms,
                          files::directory::WritePtr postings,
                          files::directory::WritePtr positions);
  // Opens the three files for writing in this order; a failure is the engine's OpenWriteError and
  // leaves none of them open.
  static Result<InvertedIndexSerializer> open(documents::schema::Schema schema,
                                              const files::directory::Directory& directory,
                                              const files::directory::Path& terms_path,
                                              const files::directory::Path& postings_path,
                                              const files::directory::Path& positions_path);

  // Opens the field's sections, writes its token count and returns its serializer. The average
  // field norm of its BM25 weights is total_num_tokens / the reader's document count.
  kestrow_common::IoResult<FieldSerializer> new_field(
      documents::schema::Field field, uint64_t total_num_tokens,
      std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);
  // Closes the three files in order; the first failure is returned.
  kestrow_common::IoResult<void> close() &&;

 private:
  documents::schema::Schema schema_;
  std::unique_ptr<files::directory::CompositeWrite<>> terms_write_;
  std::unique_ptr<files::directory::CompositeWrite<>> postings_write_;
  std::unique_ptr<files::directory::CompositeWrite<>> positions_write_;
};

}  // namespace kestrow::formats::postings
