/*
 * Opens the component files of one segment into an Inner and hands out per-field and
 * document-store readers from it. Opening combines the segment's own deletes with a caller's alive
 * set and derives the live document count from the result. with_more_deleted then makes a narrower
 * view by copying Inner, and both views go on using one inverted-index cache. inverted_index fills
 * that cache on demand under a reader/writer lock, while norm and store readers are not cached
 * here. Bad file content comes back as an error in Result, but intersecting alive sets over
 * different document counts fails an assertion.
 */
#include "kestrow/segment/index/segment_reader.h"

#include <fmt/format.h>

#include <shared_mutex>
#include <unordered_map>

#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::segment::index {

using formats::fastfield::AliveBitSet;
using kestrow_common::FileSlice;
using documents::schema::Field;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;

namespace {

constexpr const char* kSegmentReaderLog = "kestrow::index::segment_reader";

// Passes a failure to open the file on unchanged, but wraps a failure to parse its composite
// layout in KestrowError, so callers see one error type for both steps.
Result<files::directory::CompositeFile> open_composite(const Segment& segment, SegmentFileKind kind) {
  auto file = segment.open_read(kind);
  if (!file) return std::unexpected(std::move(file.error()));
  auto composite = files::directory::CompositeFile::open(*file);
  if (!composite) return std::unexpected(KestrowError(std::move(composite.error())));
  return std::move(*composite);
}

// The segment's own alive set, read from its ".del" file; it must be a bit set over exactly the
// segment's max doc documents (a word count that does not match its bound would make intersecting
// it with a custom set fail an assertion on file content).
Result<AliveBitSet> open_delete_file(const Segment& segment) {
  const std::filesystem::path path = segment.meta().relative_path(SegmentFileKind::Del);
  auto file = segment.open_read(SegmentFileKind::Del);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = file->read_bytes();
  if (!bytes) return std::unexpected(KestrowError(std::move(bytes.error())));
  auto alive = AliveBitSet::try_open(std::move(*bytes));
  if (!alive) {
    return std::unexpected(KestrowError(DataCorruption::in_file(path, alive.error().message)));
  }
  const uint32_t max_doc = segment.meta().max_doc();
  // Both checks are needed: the bound can agree with the segment while the number of stored words
  // does not.
  if (alive->max_value() != max_doc ||
      alive->bitset().num_words() != kestrow_common::bitset::num_buckets(max_doc)) {
    return std::unexpected(KestrowError(DataCorruption::in_file(
        path, fmt::format("alive bitset over {} documents in {} words, the segment has {}",
                          alive->max_value(), alive->bitset().num_words(), max_doc))));
  }
  return std::move(*alive);
}

std::string field_name_debug(const documents::schema::Schema& schema, Field field) {
  return kestrow_common::debug_quote(schema.get_field_name(field));
}

}  // namespace

// Built readers by field, with lock guarding the map. Inner holds this through a shared pointer
// because a shared_mutex cannot be copied, and with_more_deleted copies Inner.
struct SegmentReader::Inner::Cache {
  std::shared_mutex lock;
  std::unordered_map<Field, std::shared_ptr<const InvertedIndexReader>> readers;
};

// Decides what a field's postings are read with; nullopt means the field has no index. Text and
// JSON fields take the record from their indexing options, facets are Basic without asking
// is_indexed(), and the remaining types are Basic only when indexed.
std::optional<IndexRecordOption> reader_record_option(const documents::schema::FieldEntry& entry) {
  const FieldType& type = entry.field_type();
  switch (type.tag()) {
    case FieldType::Tag::Str:
    case FieldType::Tag::JsonObject: {
      const documents::schema::TextFieldIndexing* indexing = type.text_indexing();
      if (indexing == nullptr) return std::nullopt;
      return indexing->record;
    }
    case FieldType::Tag::Facet:
      return IndexRecordOption::Basic;
    default:
      if (entry.is_indexed()) return IndexRecordOption::Basic;
      return std::nullopt;
  }
}

// An absent set means that no document is deleted. One set alone is therefore returned as it is,
// and two absent sets give nullopt instead of a full bit set. The equal bounds are asserted only
// when both are present.
std::optional<AliveBitSet> intersect_alive_bitset(std::optional<AliveBitSet> left,
                                                  std::optional<AliveBitSet> right) {
  if (left && right) {
    KESTROW_ASSERT(left->max_value() == right->max_value(),
                   "assertion_eq failed: left.max_value() == right.max_value()");
    return formats::fastfield::intersect_alive_bitsets(*left, *right);
  }
  if (left) return left;
  return right;
}

SegmentReader SegmentReader::with_more_deleted(const AliveBitSet& also_alive) const {
  KESTROW_ASSERT(also_alive.max_value() == max_doc(),
                 "assertion_eq failed: also_alive.max_value() == max_doc()");
  // The copy leaves this reader untouched. It also copies the pointer to the field reader cache,
  // so inverted indexes built through either reader serve both; postings do not depend on which
  // documents are alive.
  auto inner = std::make_shared<Inner>(*inner_);
  inner->alive_bitset = intersect_alive_bitset(inner_->alive_bitset, also_alive);
  // The intersection has a value here because also_alive is always given. The count must be taken
  // again from it: documents missing from both sets would be subtracted twice if the old num_docs
  // were merely reduced.
  inner->num_docs = inner->alive_bitset->num_alive_docs();
  return SegmentReader(std::move(inner));
}

Result<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<AliveBitSet> custom_alive) {
  // The schema goes in first because the fast fields are opened against inner->schema below. Inner
  // stays local until the end, so an early error return exposes no half-opened reader.
  auto inner = std::make_shared<Inner>(segment.schema());

  auto termdict = open_composite(segment, SegmentFileKind::Term);
  if (!termdict) return std::unexpected(std::move(termdict.error()));
  inner->termdict_composite = std::move(*termdict);

  auto store = segment.open_read(SegmentFileKind::Store);
  if (!store) return std::unexpected(std::move(store.error()));
  inner->store_file = std::move(*store);

  auto postings = open_composite(segment, SegmentFileKind::Idx);
  if (!postings) return std::unexpected(std::move(postings.error()));
  inner->postings_composite = std::move(*postings);

  // Without a positions file the fields simply have no positions sections.
  if (auto positions_file = segment.open_read(SegmentFileKind::Pos)) {
    // Only a failed open is skipped for this file. Once it opens, content that does not parse
    // fails the whole call, as it does for the term and postings files.
    auto positions = files::directory::CompositeFile::open(*positions_file);
    if (!positions) return std::unexpected(KestrowError(std::move(positions.error())));
    inner->positions_composite = std::move(*positions);
  }

  auto fast = segment.open_read(SegmentFileKind::Fast);
  if (!fast) return std::unexpected(std::move(fast.error()));
  auto fast_fields = fastfield::FastFieldReaders::open(*fast, inner->schema);
  if (!fast_fields) return std::unexpected(std::move(fast_fields.error()));
  inner->fast_fields = std::move(*fast_fields);

  auto fieldnorm_file = segment.open_read(SegmentFileKind::FieldNorm);
  if (!fieldnorm_file) return std::unexpected(std::move(fieldnorm_file.error()));
  auto fieldnorms = formats::fieldnorm::FieldNormReaders::open(*fieldnorm_file);
  if (!fieldnorms) return std::unexpected(std::move(fieldnorms.error()));
  inner->fieldnorm_readers = std::move(*fieldnorms);

  const SegmentMeta& meta = segment.meta();
  std::optional<AliveBitSet> own_alive;
  // The metadata decides whether a delete file is read, so a segment without deletes does not need
  // one.
  if (meta.has_deletes()) {
    auto alive = open_delete_file(segment);
    if (!alive) return std::unexpected(std::move(alive.error()));
    own_alive = std::move(*alive);
  }
  inner->alive_bitset = intersect_alive_bitset(std::move(own_alive), std::move(custom_alive));

  inner->max_doc = meta.max_doc();
  // max_doc counts deleted documents too and stays the bound for document ids, while num_docs
  // counts the live ones. With max_doc 120, 3 deleted documents and no custom set, this gives 117;
  // with no alive set at all it is 120.
  inner->num_docs = inner->alive_bitset ? inner->alive_bitset->num_alive_docs() : meta.max_doc();
  inner->segment_id = meta.id();
  inner->delete_opstamp = meta.delete_opstamp();
  inner->postings_path = meta.relative_path(SegmentFileKind::Idx);
  inner->field_reader_cache = std::make_shared<Inner::Cache>();
  return SegmentReader(std::move(inner));
}

// Returns the cached reader or builds one from the field's sections in the term, postings and
// positions composites. The returned pointer shares ownership, so it stays valid if the cache
// entry is replaced.
Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    Field field) const {
  Inner::Cache& cache = *inner_->field_reader_cache;
  {
    // The shared lock lets lookups run side by side and is released before any section is opened,
    // so slow reads do not block other fields.
    std::shared_lock lock(cache.lock);
    if (auto it = cache.readers.find(field); it != cache.readers.end()) return it->second;
  }
  const documents::schema::Schema& schema = inner_->schema;
  const std::optional<IndexRecordOption> record_option =
      reader_record_option(schema.get_field_entry(field));
  if (!record_option) {
    KESTROW_LOG_WARN(kSegmentReaderLog, "Field {} does not seem indexed.", field_name_debug(schema, field));
  }
  const std::optional<FileSlice> postings_section =
      inner_->postings_composite.open_read(field.field_id());
  // An unindexed field, or an indexed one without a postings section, yields an empty reader
  // rather than an error. This return comes before the cache is filled, so the next call repeats
  // the checks and, for an unindexed field, the warning.
  if (!postings_section || !record_option) {
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(record_option.value_or(IndexRecordOption::Basic)));
  }
  // Used once a postings section exists: the other sections of that field must then be there too,
  // and a gap is reported as corruption.
  auto missing_section = [&](const char* what) {
    return std::unexpected(KestrowError(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s {} in the composite file. Has the schema been modified?",
        field_name_debug(schema, field), what))));
  };
  const std::optional<FileSlice> termdict_section =
      inner_->termdict_composite.open_read(field.field_id());
  if (!termdict_section) return missing_section("term dictionary");
  const std::optional<FileSlice> positions_section =
      inner_->positions_composite.open_read(field.field_id());
  if (!positions_section) return missing_section("positions");
  auto terms = formats::termdict::TermDictionary::open(*termdict_section);
  if (!terms) return std::unexpected(KestrowError(std::move(terms.error())));
  auto reader =
      InvertedIndexReader::create(std::move(*terms), *postings_section, *positions_section,
                                  *record_option, inner_->postings_path);
  if (!reader) return std::unexpected(KestrowError(std::move(reader.error())));
  auto shared = std::make_shared<const InvertedIndexReader>(std::move(*reader));
  {
    std::unique_lock lock(cache.lock);
    // Two threads can miss together and each build a reader. The later insert replaces the earlier
    // one, and both callers keep a usable reader.
    cache.readers.insert_or_assign(field, shared);
  }
  return shared;
}

// The lookup has two layers: the outer Result carries a read failure, and an empty optional inside
// it means the field has no norms, which becomes a schema error. The double dereference at the end
// unwraps both.
Result<formats::fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  auto reader = inner_->fieldnorm_readers.get_field(field);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (!*reader) {
    return std::unexpected(KestrowError::schema_error(fmt::format(
        "Field norm not found for field {}. Was the field set to record norm during indexing?",
        field_name_debug(inner_->schema, field))));
  }
  return std::move(**reader);
}

// Opens a new StoreReader over the kept file on each call, so callers can choose different cache
// sizes.
Result<formats::store::StoreReader> SegmentReader::get_store_reader(size_t cache_num_blocks) const {
  auto reader = formats::store::StoreReader::open(inner_->store_file, cache_num_blocks);
  if (!reader) return std::unexpected(KestrowError(std::move(reader.error())));
  return std::move(*reader);
}

}  // namespace kestrow::segment::index
