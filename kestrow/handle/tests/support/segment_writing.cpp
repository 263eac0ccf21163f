/*
 * Turns documents held in memory into the files of a finished segment, so that readers can be run
 * against real data. write_segment drives the work: invert builds the postings and field lengths,
 * the lengths become field norms, and the postings, the document store and the fast fields are
 * then written in turn. A document's id is its index in the content's list, and the files agree on
 * ids because each step walks that list in order. The SegmentMeta that comes back must be passed
 * to commit before the index's metadata names the segment. The first failure ends the work and is
 * returned.
 */
#include "support/segment_writing.h"

#include <map>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/formats/store/writer.h"
#include "kestrow/indexing/fastfield/fast_fields_writer.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_common/bitset.h"

namespace kestrow::testing {

using documents::schema::Field;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;
using segment::index::SegmentFileKind;

namespace {

using Bytes = std::vector<uint8_t>;
// term value bytes -> doc -> positions
using FieldPostings = std::map<Bytes, std::map<uint32_t, std::vector<uint32_t>>>;

// Converts an I/O result to the Result<void> used here and drops the value it may hold. Several
// callers pass a result they already know has failed, just to convert its error.
template <typename T>
Result<void> io(kestrow_common::IoResult<T> r) {
  if (!r) return std::unexpected(KestrowError(std::move(r.error())));
  return {};
}

// The term value bytes of an indexed non-text value, if the helper indexes its type.
std::optional<Bytes> value_term_bytes(Field field, const documents::schema::OwnedValue& value) {
  // A value that matches none of the accessors below leaves this empty, and invert then adds no
  // token for it.
  std::optional<documents::schema::Term> term;
  if (auto* v = value.as_u64()) term = documents::schema::Term::from_field_u64(field, *v);
  if (auto* v = value.as_i64()) term = documents::schema::Term::from_field_i64(field, *v);
  if (auto* v = value.as_f64()) term = documents::schema::Term::from_field_f64(field, *v);
  if (auto* v = value.as_bool()) term = documents::schema::Term::from_field_bool(field, *v);
  if (auto* v = value.as_date()) term = documents::schema::Term::from_field_date(field, *v);
  if (!term) return std::nullopt;
  // Postings are already kept apart by field, so the key needs just the value part of the term.
  auto bytes = term->serialized_value_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// All three vectors are indexed by field id. The maps keep terms in byte order and documents in
// ascending order, so write_postings can feed the serializer sorted input without sorting.
struct Inverted {
  std::vector<FieldPostings> postings;
  std::vector<uint64_t> total_tokens;
  // field -> doc -> length
  std::vector<std::map<uint32_t, uint32_t>> lengths;
};

// Walks the documents once, collecting for each indexed field the positions of its terms and the
// running token count per document; the totals are summed at the end.
Inverted invert(const handle::index::Index& index,
                const std::vector<documents::schema::KestrowDocument>& docs) {
  const documents::schema::Schema& schema = index.schema();
  Inverted out{std::vector<FieldPostings>(schema.num_fields()),
               std::vector<uint64_t>(schema.num_fields(), 0),
               std::vector<std::map<uint32_t, uint32_t>>(schema.num_fields())};
  for (uint32_t doc = 0; doc < docs.size(); ++doc) {
    for (const auto& [field, value] : docs[doc]) {
      const documents::schema::FieldEntry& entry = schema.get_field_entry(field);
      if (!segment::index::reader_record_option(entry)) continue;
      FieldPostings& postings = out.postings[field.field_id()];
      // Taking this reference creates the entry with length 0, so a document whose value yields no
      // token still has a recorded length.
      uint32_t& length = out.lengths[field.field_id()][doc];
      if (const documents::schema::TextFieldIndexing* indexing =
              entry.field_type().text_indexing()) {
        const std::string* text = value.as_str();
        if (text == nullptr || entry.field_type().tag() != FieldType::Tag::Str) continue;
        auto analyzer = index.tokenizers().get(indexing->tokenizer);
        if (!analyzer) continue;
        // Copied before the loop because length grows with each token. A second value of the same
        // field continues after the tokens of the first: with "a b" and then "c", the offset is 0
        // and then 2, so c gets position 2.
        const uint32_t offset = length;
        auto stream = analyzer->token_stream(*text);
        while (stream.advance()) {
          const auto& token = stream.token();
          Bytes key(token.text.begin(), token.text.end());
          postings[key][doc].push_back(offset + static_cast<uint32_t>(token.position));
          ++length;
        }
      } else if (auto key = value_term_bytes(field, value)) {
        // A non-text value is one token at the next free position. The value 7 given twice in a
        // document yields positions 0 and 1 under one key, hence a frequency of 2.
        postings[*key][doc].push_back(length);
        ++length;
      }
    }
  }
  for (size_t f = 0; f < out.lengths.size(); ++f) {
    for (const auto& [doc, length] : out.lengths[f]) out.total_tokens[f] += length;
  }
  return out;
}

// Feeds the inverted documents to the serializer as nested steps: field, term, document. A term
// must be closed before the next one starts, and a field before the next field.
Result<void> write_postings(const segment::index::Segment& segment, const SegmentContent& content,
                            const Inverted& inverted,
                            const indexing::fieldnorm::FieldNormsWriter& norms) {
  const documents::schema::Schema& schema = segment.schema();
  auto open = [&](SegmentFileKind kind) { return segment.open_write(kind); };
  auto terms = open(SegmentFileKind::Term);
  if (!terms) return std::unexpected(std::move(terms.error()));
  auto idx = open(SegmentFileKind::Idx);
  if (!idx) return std::unexpected(std::move(idx.error()));
  std::optional<files::directory::WritePtr> pos;
  if (content.write_positions_file) {
    auto file = open(SegmentFileKind::Pos);
    if (!file) return std::unexpected(std::move(file.error()));
    pos = std::move(*file);
  } else {
    // The serializer takes a positions writer in either case, so without a positions file its
    // output goes to a memory buffer and no such file is created.
    pos = files::directory::WritePtr(std::make_unique<kestrow_common::VecWriter>());
  }
  formats::postings::InvertedIndexSerializer serializer(schema, std::move(*terms), std::move(*idx),
                                                        std::move(*pos));
  for (const auto& [field, entry] : schema.fields()) {
    const auto option = segment::index::reader_record_option(*entry);
    // A skipped field loses its terms and postings here, but its norms are still written, since
    // write_segment records them separately.
    if (!option || content.skipped_fields.count(field.field_id()) != 0) continue;
    std::optional<formats::fieldnorm::FieldNormReader> norm_reader;
    // The norms come from the writer's memory rather than from the file. A field for which it has
    // no bytes passes an empty reader.
    if (auto bytes = norms.get_field(field)) {
      auto reader = formats::fieldnorm::FieldNormReader::open(
          kestrow_common::FileSlice::from_vector(Bytes(bytes->begin(), bytes->end())));
      if (!reader) return std::unexpected(std::move(reader.error()));
      norm_reader = std::move(*reader);
    }
    auto field_serializer =
        serializer.new_field(field, inverted.total_tokens[field.field_id()], norm_reader);
    if (!field_serializer) return io(std::move(field_serializer));
    for (const auto& [key, docs] : inverted.postings[field.field_id()]) {
      // The number of documents holding the term must be known before the first of them is
      // written; it is the size of the inner map.
      auto started = field_serializer->new_term(key, static_cast<uint32_t>(docs.size()),
                                                documents::schema::has_freq(*option));
      if (!started) return io(std::move(started));
      for (const auto& [doc, positions] : docs) {
        std::vector<uint32_t> deltas;
        // Positions are passed as gaps, the first counted from 0: positions 0, 3, 4 become 0, 3,
        // 1. Without positions in the record option the list stays empty, while the frequency is
        // still passed.
        if (documents::schema::has_positions(*option)) {
          uint32_t previous = 0;
          for (uint32_t p : positions) {
            deltas.push_back(p - previous);
            previous = p;
          }
        }
        field_serializer->write_doc(doc, static_cast<uint32_t>(positions.size()), deltas);
      }
      if (auto closed = field_serializer->close_term(); !closed) return io(std::move(closed));
    }
    if (auto closed = std::move(*field_serializer).close(); !closed) return io(std::move(closed));
  }
  return io(std::move(serializer).close());
}

Result<void> write_store(const segment::index::Segment& segment, const SegmentContent& content) {
  const segment::index::IndexSettings& settings = segment.index().settings();
  auto out = segment.open_write(SegmentFileKind::Store);
  if (!out) return std::unexpected(std::move(out.error()));
  auto writer = formats::store::StoreWriter::create(std::move(*out), settings.docstore_compression,
                                                    settings.docstore_blocksize,
                                                    settings.docstore_compress_dedicated_thread);
  if (!writer) return io(std::move(writer));
  // The store is given no ids, so documents must go in by the same order that invert numbers them.
  for (const documents::schema::KestrowDocument& doc : content.docs) {
    if (auto r = writer->store(doc, segment.schema()); !r) return io(std::move(r));
  }
  return io(writer->close());
}

// Takes the result of opening, so callers can pass an open call directly; a failed open is
// returned before anything is written.
Result<void> write_body(Result<files::directory::WritePtr> out, std::span<const uint8_t> body) {
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto r = out->write_all(body); !r) return io(std::move(r));
  return io(out->terminate_ref());
}

// The ".fast" file of the documents' fast values, written by the engine's own fast-field writer.
Result<void> write_fast_fields(const handle::index::Index& index,
                               const segment::index::Segment& segment,
                               const SegmentContent& content, uint32_t max_doc) {
  auto writer = indexing::fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
      index.schema(), index.fast_field_tokenizers());
  if (!writer) return std::unexpected(std::move(writer.error()));
  // As with the store, no id is passed, so the order of these calls has to match the document ids.
  for (const auto& doc : content.docs) writer->add_document(doc);
  auto out = segment.open_write(SegmentFileKind::Fast);
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto r = writer->serialize(max_doc, std::nullopt, *out); !r) return r;
  return io(out->terminate_ref());
}

}  // namespace

TestSchema test_schema() {
  documents::schema::SchemaBuilder builder;
  auto indexed = [](IndexRecordOption record, bool fieldnorms) {
    documents::schema::TextOptions options;
    options.indexing = documents::schema::TextFieldIndexing{"default", fieldnorms, record};
    return options;
  };
  const Field body = builder.add_text_field(
      "body", indexed(IndexRecordOption::WithFreqsAndPositions, true) | documents::schema::STORED);
  const Field tag = builder.add_text_field("tag", indexed(IndexRecordOption::WithFreqs, false));
  const Field note =
      builder.add_text_field("note", documents::schema::TextOptions{} | documents::schema::STORED);
  documents::schema::NumericOptions page_options;
  page_options.indexed = true;
  page_options.fieldnorms = true;
  page_options.stored = true;
  const Field page =
      builder.add_field(documents::schema::FieldEntry::new_u64("page", page_options));
  documents::schema::NumericOptions count_options;
  count_options.stored = true;
  const Field count =
      builder.add_field(documents::schema::FieldEntry::new_u64("count", count_options));
  // The five fields share one type, so a changed order here or in TestSchema would still compile
  // and silently swap them.
  return TestSchema{std::move(builder).build(), body, tag, note, page, count};
}

Result<handle::index::Index> create_index(const files::directory::Directory& directory,
                                          documents::schema::Schema schema) {
  return handle::index::IndexBuilder().schema(std::move(schema)).create(directory.box_clone());
}

Result<segment::index::SegmentMeta> write_segment(const handle::index::Index& index,
                                                  const SegmentContent& content) {
  const segment::index::Segment segment = index.new_segment();
  // Deleted documents count too: they keep their ids and stay in all the other files.
  const auto max_doc = static_cast<uint32_t>(content.docs.size());
  const Inverted inverted = invert(index, content.docs);

  indexing::fieldnorm::FieldNormsWriter norms =
      indexing::fieldnorm::FieldNormsWriter::for_schema(index.schema());
  for (uint32_t f = 0; f < inverted.lengths.size(); ++f) {
    for (const auto& [doc, length] : inverted.lengths[f]) norms.record(doc, Field(f), length);
  }
  // Documents without a value in a field were not recorded above, so the norms are filled up to
  // max_doc. This has to happen before they are serialized and before write_postings reads them.
  norms.pad_to_max_doc(max_doc);
  auto norm_file = segment.open_write(SegmentFileKind::FieldNorm);
  if (!norm_file) return std::unexpected(std::move(norm_file.error()));
  if (auto r = norms.serialize(indexing::fieldnorm::FieldNormsSerializer(std::move(*norm_file)),
                               nullptr);
      !r)
    return std::unexpected(KestrowError(std::move(r.error())));

  if (auto r = write_postings(segment, content, inverted, norms); !r)
    return std::unexpected(r.error());
  if (auto r = write_store(segment, content); !r) return std::unexpected(r.error());
  if (auto r = write_fast_fields(index, segment, content, max_doc); !r)
    return std::unexpected(r.error());

  segment::index::SegmentMeta meta = segment.meta().with_max_doc(max_doc);
  meta.untrack_temp_docstore();
  if (!content.deleted.empty()) {
    // Starts with all documents alive and clears the deleted ones: with 5 documents and 1 and 3
    // deleted, 0, 2 and 4 remain. The ids must be distinct and below max_doc, because the size of
    // the list is reported as the number of deletions.
    auto alive = kestrow_common::BitSet::with_max_value_and_full(max_doc);
    for (uint32_t doc : content.deleted) alive.remove(doc);
    meta = meta.with_delete_meta(static_cast<uint32_t>(content.deleted.size()),
                                 content.delete_opstamp);
    std::vector<uint8_t> bytes;
    (void)alive.serialize(bytes);
    // Opened through the updated meta, not the segment above, because the file's name depends on
    // the delete opstamp set just before.
    if (auto r = write_body(index.segment(meta).open_write(SegmentFileKind::Del), bytes); !r)
      return std::unexpected(r.error());
  }
  return meta;
}

Result<void> commit(const handle::index::Index& index,
                    const std::vector<segment::index::SegmentMeta>& segments, uint64_t opstamp) {
  // Settings and schema are taken from the index itself, so the saved metadata matches what the
  // segments were written with.
  segment::index::IndexMeta meta{index.settings(), segments, index.schema(), opstamp, std::nullopt};
  return segment::index::save_metas(meta, index.directory());
}

// If the delete fails, nothing is opened and the error is returned as an internal error. On
// success the caller owns the writer and must terminate it; replace_segment_file does this through
// write_body.
Result<files::directory::WritePtr> rewrite_segment_file(const handle::index::Index& index,
                                                        const segment::index::SegmentMeta& meta,
                                                        SegmentFileKind kind) {
  if (auto r = index.directory().delete_file(meta.relative_path(kind)); !r) {
    return std::unexpected(KestrowError::internal_error(r.error().debug_string()));
  }
  return index.segment(meta).open_write(kind);
}

Result<void> replace_segment_file(const handle::index::Index& index,
                                  const segment::index::SegmentMeta& meta, SegmentFileKind kind,
                                  std::span<const uint8_t> body) {
  return write_body(rewrite_segment_file(index, meta, kind), body);
}

documents::schema::KestrowDocument text_doc(Field field, std::string_view text) {
  documents::schema::KestrowDocument doc;
  doc.add_text(field, text);
  return doc;
}

}  // namespace kestrow::testing
