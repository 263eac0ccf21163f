/*
 * Builds indexes and single segments for tests, then reads a segment back into plain values that
 * can be compared and printed. The usual path is make_index, write_documents, then open_reader
 * with the index and the returned meta; the dump and lookup helpers work on that reader.
 * delete_documents may come between, and its new meta must then replace the old one. A failed
 * open, read or write is thrown as std::runtime_error, so callers receive plain values. A schema
 * with several field kinds and a generator of small documents for it close the set.
 */
#include "indexer/segment_test_support.h"

#include <ostream>

#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/formats/query/docset.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow/indexing/indexer/segment_writer.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow_common/bitset.h"

namespace kestrow::testing {

// The index works on a clone of dir, and callers read the written files back through their own
// dir, so the clone has to share its storage.
handle::index::Index make_index(const files::directory::RamDirectory& dir,
                                documents::schema::Schema schema,
                                segment::index::IndexSettings settings) {
  auto index = handle::index::IndexBuilder()
                   .schema(std::move(schema))
                   .settings(settings)
                   .create(dir.box_clone());
  if (!index) throw std::runtime_error("index: " + index.error().to_string());
  return std::move(*index);
}

// Writes all docs into one new segment through a SegmentWriter, without an index commit, so the
// returned meta is what leads a caller back to the segment. An empty opstamps means 1, 2, 3 and so
// on in document order. Otherwise it needs at least one entry for each document, since it is
// indexed by document position without a check.
WrittenSegment write_documents(const handle::index::Index& index,
                               const std::vector<documents::schema::KestrowDocument>& docs,
                               std::vector<indexing::indexer::Opstamp> opstamps,
                               indexing::postings::TermMapKind term_map) {
  if (opstamps.empty()) {
    for (size_t i = 0; i < docs.size(); ++i) opstamps.push_back(i + 1);
  }
  segment::index::Segment segment = index.new_segment();
  auto writer = indexing::indexer::SegmentWriter::for_segment(15'000'000, segment, term_map);
  if (!writer) throw std::runtime_error("for_segment: " + writer.error().to_string());
  for (size_t i = 0; i < docs.size(); ++i) {
    auto added = writer->add_document({opstamps[i], docs[i]});
    if (!added) throw std::runtime_error("add_document: " + added.error().to_string());
  }
  // Taken before finalize, which consumes the writer. The fresh segment's meta does not get its
  // document count until with_max_doc below.
  const uint32_t max_doc = writer->max_doc();
  auto finalized = std::move(*writer).finalize();
  if (!finalized) throw std::runtime_error("finalize: " + finalized.error().to_string());
  segment::index::SegmentMeta meta = segment.meta().with_max_doc(max_doc);
  meta.untrack_temp_docstore();
  return {std::move(meta), std::move(*finalized)};
}

segment::index::SegmentReader open_reader(const handle::index::Index& index,
                                          const segment::index::SegmentMeta& meta) {
  auto reader = segment::index::SegmentReader::open(index.segment(meta));
  if (!reader) throw std::runtime_error("open reader: " + reader.error().to_string());
  return std::move(*reader);
}

// Doc 3 with frequency 2 at positions 0 and 4 prints as {doc 3 tf 2 pos [0 4 ]}.
std::ostream& operator<<(std::ostream& os, const Posting& p) {
  os << "{doc " << p.doc << " tf " << p.term_freq << " pos [";
  for (uint32_t v : p.positions) os << v << " ";
  return os << "]}";
}

std::ostream& operator<<(std::ostream& os, const TermDump& t) {
  os << "{df " << t.doc_freq << " bytes " << t.postings_bytes << "/" << t.positions_bytes << " [";
  for (const Posting& p : t.postings) os << p << " ";
  return os << "]}";
}

// Writes a .del file for the segment and returns the meta that goes with it; the meta passed in is
// left as it was. The ids in docs must be distinct and below max_doc: the delete count is the
// length of the list, while a repeated id clears just one bit. Deletes already recorded in meta
// are not read, so docs has to name the full set.
segment::index::SegmentMeta delete_documents(const handle::index::Index& index,
                                             const segment::index::SegmentMeta& meta,
                                             const std::vector<uint32_t>& docs, uint64_t opstamp) {
  // The file holds the documents still alive, so the set starts full and loses the deleted ids.
  // With max_doc 5 and docs {1, 3}, bits 0, 2 and 4 remain.
  auto alive = kestrow_common::BitSet::with_max_value_and_full(meta.max_doc());
  for (uint32_t doc : docs) alive.remove(doc);
  segment::index::SegmentMeta deleted =
      meta.with_delete_meta(static_cast<uint32_t>(docs.size()), opstamp);
  std::vector<uint8_t> bytes;
  (void)alive.serialize(bytes);
  // Opened through the new meta, not the old one, so that the file belongs to the delete just
  // recorded there.
  auto out = index.segment(deleted).open_write(segment::index::SegmentFileKind::Del);
  if (!out) throw std::runtime_error("open .del: " + out.error().to_string());
  if (!out->write_all(bytes) || !out->terminate_ref()) throw std::runtime_error("write .del");
  return deleted;
}

// The document range of each store block, in checkpoint order, so a test can see where the blocks
// were cut.
std::vector<std::pair<uint32_t, uint32_t>> store_blocks(
    const segment::index::SegmentReader& reader) {
  auto store = reader.get_store_reader(1);
  if (!store) throw std::runtime_error("store: " + store.error().to_string());
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  auto checkpoints = store->block_checkpoints();
  while (auto checkpoint = checkpoints.next()) {
    blocks.emplace_back(checkpoint->doc_range.start, checkpoint->doc_range.end);
  }
  return blocks;
}

namespace {

// Asks for frequencies and positions whatever the field was indexed with, so one routine serves
// every indexed field.
std::vector<Posting> read_postings(const segment::index::InvertedIndexReader& inverted,
                                   const formats::postings::TermInfo& info) {
  auto postings = inverted.read_postings_from_terminfo(
      info, documents::schema::IndexRecordOption::WithFreqsAndPositions);
  if (!postings) throw std::runtime_error("postings: " + postings.error().to_string());
  std::vector<Posting> out;
  // The postings already stand on their first document when opened, so doc() is read before the
  // first advance; advancing first would lose it.
  for (uint32_t doc = postings->doc(); doc != formats::query::TERMINATED;
       doc = postings->advance()) {
    Posting p{doc, postings->term_freq(), {}};
    postings->positions(p.positions);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// A term that the field does not hold gives an empty list, while a failed lookup throws: the outer
// result carries the error, the inner one says whether the term exists.
std::vector<Posting> postings_of(const segment::index::SegmentReader& reader,
                                 documents::schema::Field field, const Bytes& key) {
  auto inverted = reader.inverted_index(field);
  if (!inverted) throw std::runtime_error("inverted index: " + inverted.error().to_string());
  auto info = (*inverted)->terms().term_info(key);
  if (!info) throw std::runtime_error("term info: " + info.error().to_string());
  if (!*info) return {};
  return read_postings(**inverted, **info);
}

// The bytes are taken as they are, with no tokenizing or lower casing, so text must already have
// the form the tokenizer gave it.
Bytes key_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes key_of(const documents::schema::Term& term) {
  auto bytes = term.serialized_value_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// Gathers terms with their postings, fieldnorm ids, stored documents and the named fast columns.
// The loops over documents run over every id below max_doc without looking at deletes.
SegmentDump dump_segment(const segment::index::SegmentReader& reader,
                         const std::vector<std::string>& fast_columns) {
  SegmentDump dump;
  dump.max_doc = reader.max_doc();
  const documents::schema::Schema& schema = reader.schema();
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_indexed()) continue;
    auto inverted = reader.inverted_index(field);
    if (!inverted) throw std::runtime_error("inverted index: " + inverted.error().to_string());
    FieldDump field_dump;
    field_dump.total_num_tokens = (*inverted)->total_num_tokens();
    auto stream = (*inverted)->terms().stream();
    for (;;) {
      auto more = stream.advance();
      if (!more) throw std::runtime_error("term stream: " + more.error().to_string());
      // The outer result is the error, the inner flag the end of the stream. Key and value are
      // read before the next advance moves the stream on.
      if (!*more) break;
      const Bytes key(stream.key().begin(), stream.key().end());
      const formats::postings::TermInfo& info = stream.value();
      field_dump.terms[key] = {info.doc_freq, info.posting_num_bytes(), info.positions_num_bytes(),
                               read_postings(**inverted, info)};
    }
    // An indexed field with neither terms nor tokens gets no entry, so a test must not expect an
    // empty one.
    if (!field_dump.terms.empty() || field_dump.total_num_tokens != 0) {
      dump.fields[field.field_id()] = std::move(field_dump);
    }
  }
  for (documents::schema::Field field :
       indexing::fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema)) {
    auto norms = reader.get_fieldnorms_reader(field);
    if (!norms) throw std::runtime_error("norms: " + norms.error().to_string());
    auto& ids = dump.norms[field.field_id()];
    for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) ids.push_back(norms->fieldnorm_id(doc));
  }
  auto store = reader.get_store_reader(1);
  if (!store) throw std::runtime_error("store: " + store.error().to_string());
  for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
    auto stored = store->get(doc);
    if (!stored) throw std::runtime_error("stored doc: " + stored.error().to_string());
    dump.stored.push_back(std::move(*stored));
  }
  for (const std::string& name : fast_columns) {
    auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, name);
    if (!column) throw std::runtime_error("fast column: " + column.error().to_string());
    auto& rows = dump.fast[name];
    for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
      // The row is added before the column is looked at, so a missing column gives max_doc empty
      // rows, the same as a column in which no document has a value.
      rows.emplace_back();
      if (!*column) continue;
      for (uint64_t v : (*column)->first.values_for_doc(doc)) rows.back().push_back(v);
    }
  }
  return dump;
}

using documents::schema::FieldEntry;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;
using documents::schema::OwnedValue;

// Covers the combinations a merge has to carry: text with and without positions, a number that is
// indexed, fast and stored, two numbers that are fast and stored but not indexed, and JSON with a
// fast column.
MergeFields merge_schema() {
  documents::schema::SchemaBuilder b;
  MergeFields f;
  documents::schema::TextOptions body;
  body.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       IndexRecordOption::WithFreqsAndPositions};
  body.stored = true;
  f.body = b.add_text_field("body", body);
  documents::schema::TextOptions tag;
  tag.indexing =
      documents::schema::TextFieldIndexing{"default", false, IndexRecordOption::WithFreqs};
  tag.stored = true;
  f.tag = b.add_text_field("tag", tag);
  f.page = b.add_field(FieldEntry::new_u64(
      "page", documents::schema::NumericOptions{
                  .indexed = true, .fieldnorms = true, .fast = true, .stored = true}));
  f.key = b.add_field(
      FieldEntry::new_u64("key", documents::schema::NumericOptions{.fast = true, .stored = true}));
  f.rank = b.add_field(FieldEntry(
      "rank", FieldType::i64(documents::schema::NumericOptions{.fast = true, .stored = true})));
  documents::schema::JsonObjectOptions json;
  json.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       IndexRecordOption::WithFreqsAndPositions};
  json.fast = documents::schema::FastFieldTextOptions::is_enabled(true);
  json.stored = true;
  f.attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  // Built last, since build consumes the builder; the field handles were collected while adding.
  f.schema_slot = std::move(b).build();
  return f;
}

// Names must match merge_schema. The last one is a path to the value n inside the JSON field,
// which Corpus::next gives to only some documents.
const std::vector<std::string> kFastColumns = {"page", "key", "rank", "attrs.n"};

// Makes one document for merge_schema. The caller supplies key, and the rest is drawn with pick.
// Body may have a second value, tag may be absent, and page has none, one or two values, so empty
// and multi-valued rows both occur.
documents::schema::KestrowDocument Corpus::next(uint64_t key) {
  static const std::vector<std::string> vocab = {"ant", "bee", "cat",  "dog", "eel",  "fox",
                                                 "gnu", "hen", "ibis", "jay", "kiwi", "lynx"};
  // Draws the word count first, then that many words, each followed by a space: a count of 2 and
  // then 1 and 3 give "bee dog ". The 11 is the last index of vocab and must change with it.
  auto words = [&](int lo, int hi) {
    std::string out;
    for (int n = pick(lo, hi); n > 0; --n) out += vocab[pick(0, 11)] + " ";
    return out;
  };
  documents::schema::KestrowDocument doc;
  doc.add_text(f_.body, words(1, 6));
  if (pick(0, 3) == 0) doc.add_text(f_.body, words(1, 3));
  if (pick(0, 1) == 0) doc.add_text(f_.tag, words(1, 3));
  for (int n = pick(0, 2); n > 0; --n) doc.add_u64(f_.page, static_cast<uint64_t>(pick(0, 4)));
  doc.add_u64(f_.key, key);
  doc.add_i64(f_.rank, pick(-50, 50));
  // The text t is always present, so the object is never empty, while n and ok come and go
  // independently.
  documents::schema::document::Object attrs{{"t", OwnedValue(words(1, 2))}};
  if (pick(0, 1) == 0) attrs.emplace("n", OwnedValue(static_cast<uint64_t>(pick(0, 3))));
  if (pick(0, 2) == 0) attrs.emplace("ok", OwnedValue(pick(0, 1) == 1));
  doc.add_object(f_.attrs, std::move(attrs));
  return doc;
}

}  // namespace kestrow::testing
