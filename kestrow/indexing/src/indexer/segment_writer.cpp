/*
 * Collects documents in memory and writes them out as one segment. SegmentWriter::for_segment
 * builds the serializer, the postings, norm and fast field writers and one analyzer per field from
 * a single schema. add_document then checks each document and feeds it to the fast fields, the
 * postings and the document store under the next id, reusing the same term buffer and scratch
 * vectors from call to call. finalize consumes the writer: norms go out first because the postings
 * read them back, then postings, fast fields and, if the index is sorted, a reordered store. The
 * opstamps it returns follow the final document order.
 */
#include "kestrow/indexing/indexer/segment_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "indexer/io_result.h"
#include "kestrow/documents/tokenizer/pre_tokenized.h"
#include "kestrow/documents/tokenizer/tokenizers.h"
#include "kestrow/indexing/indexer/doc_id_mapping.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::indexer {

using documents::schema::Field;
using documents::schema::FieldType;
using documents::schema::OwnedValue;

namespace {

// Target name passed with the debug lines of finalize, one at the start of each stage.
constexpr const char* kSegmentWriterLog = "kestrow::indexer::segment_writer";

// Header bytes plus the widest fixed value (an IP address).
constexpr size_t kTermBufferValueBytes = 16;

// Used both by the check at the start of add_document and by the per-value checks of
// index_field_values, so a mismatch reads the same wherever it is found.
KestrowError wrong_kind(documents::schema::Type expected, const std::string& field_name) {
  return KestrowError::schema_error(fmt::format("Expected a {} for field {}",
                                                documents::schema::type_name(expected),
                                                kestrow_common::debug_quote(field_name)));
}

// The analyzer name a field is tokenized with.
const std::string& analyzer_name(const documents::schema::FieldEntry& entry) {
  // The function returns a reference, so the fallback name has to outlive the call; a local string
  // would leave the caller with a dangling one.
  static const std::string kDefault = "default";
  // Fields without text indexing options, numeric ones included, get the fallback name, since
  // for_segment needs an analyzer for each field of the schema.
  if (const documents::schema::TextFieldIndexing* indexing = entry.field_type().text_indexing()) {
    return indexing->tokenizer;
  }
  return kDefault;
}

// The one kind of value an indexed or fast field of this type takes; none for text fields (any
// value, non-text ones skipped) and for JSON fields that are not indexed.
std::optional<OwnedValue::Kind> required_kind(const documents::schema::FieldEntry& entry) {
  // add_document compares this with each value's kind. An empty result means that it lets any kind
  // through, not that the field takes no values.
  switch (entry.field_type().tag()) {
    case FieldType::Tag::Str:
      // Text fields can use two kinds, plain strings and pre-tokenized ones, so no single kind
      // could be named here.
      return std::nullopt;
    case FieldType::Tag::U64:
      return OwnedValue::Kind::U64;
    case FieldType::Tag::I64:
      return OwnedValue::Kind::I64;
    case FieldType::Tag::F64:
      return OwnedValue::Kind::F64;
    case FieldType::Tag::Bool:
      return OwnedValue::Kind::Bool;
    case FieldType::Tag::Date:
      return OwnedValue::Kind::Date;
    case FieldType::Tag::Facet:
      return OwnedValue::Kind::Facet;
    case FieldType::Tag::Bytes:
      return OwnedValue::Kind::Bytes;
    case FieldType::Tag::IpAddr:
      return OwnedValue::Kind::IpAddr;
    case FieldType::Tag::JsonObject:
      // Indexed JSON needs an object at the top, because index_field_values hands its values to
      // the JSON walk.
      if (entry.is_indexed()) return OwnedValue::Kind::Object;
      return std::nullopt;
  }
  return std::nullopt;
}

// Orders a document's values by field, keeping the order of values within a field. A document
// holds a handful of values, mostly in field order already: those need no sort's buffer.
void sort_values_by_field(std::vector<std::pair<Field, const OwnedValue*>>& values) {
  // Above this many values the quadratic cost of shifting elements would start to count, so the
  // library's stable sort takes over.
  constexpr size_t kInsertionSortMax = 16;
  const auto by_field = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (values.size() > kInsertionSortMax) {
    std::stable_sort(values.begin(), values.end(), by_field);
    return;
  }
  // Takes each value out and shifts the larger ones before it up by one. With fields 1, 3, 2 the
  // last step lifts 2, moves 3 to the end, stops at 1 and puts 2 in the middle.
  for (size_t i = 1; i < values.size(); ++i) {
    const auto value = values[i];
    size_t j = i;
    // The comparison is strict, so a value never moves past another of the same field. That keeps
    // the values of a field in document order, on which token positions depend.
    for (; j > 0 && by_field(value, values[j - 1]); --j) values[j] = values[j - 1];
    values[j] = value;
  }
}

}  // namespace

// Picks the largest power of two from 2^10 to 2^19 whose size times 8 stays strictly below a third
// of the budget. A budget of 3,000,000 gives a bound of 1,000,000: 2^16 * 8 = 524,288 fits and
// 2^17 * 8 = 1,048,576 does not, so the result is 65,536.
size_t compute_initial_table_size(size_t per_thread_memory_budget) {
  const size_t table_memory_upper_bound = per_thread_memory_budget / 3;
  // The floor of 1024 is returned even when no candidate fits, so the table size is never zero.
  size_t buckets = size_t{1} << 10;
  for (unsigned k = 10; k <= 19; ++k) {
    const size_t candidate = size_t{1} << k;
    // Candidates grow with k, so the last one that fits is the largest.
    if (candidate * 8 < table_memory_upper_bound) buckets = candidate;
  }
  return buckets;
}

// Takes over parts that for_segment has built from the same schema. The analyzers must be in field
// id order, as index_field_values picks them by field id.
SegmentWriter::SegmentWriter(uint32_t table_size, postings::TermMapKind term_map,
                             SegmentSerializer serializer,
                             postings::PerFieldPostingsWriter postings_writers,
                             fastfield::FastFieldsWriter fast_field_writers,
                             fieldnorm::FieldNormsWriter fieldnorms_writer,
                             std::vector<documents::tokenizer::TextAnalyzer> analyzers,
                             documents::schema::Schema schema)
    : ctx_(table_size, term_map),
      per_field_postings_writers_(std::move(postings_writers)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast_field_writers)),
      fieldnorms_writer_(std::move(fieldnorms_writer)),
      per_field_text_analyzers_(std::move(analyzers)),
      term_buffer_(documents::schema::Term::with_capacity(kTermBufferValueBytes)),
      schema_(std::move(schema)) {
  // Only saves early reallocations; a segment may hold more documents than this.
  doc_opstamps_.reserve(1000);
}

// Fails without a writer if the budget is too small, a tokenizer name is unknown to the index, or
// the serializer or the fast field writers cannot be built.
Result<SegmentWriter> SegmentWriter::for_segment(size_t memory_budget_in_bytes,
                                                 segment::index::Segment segment,
                                                 postings::TermMapKind term_map) {
  // A budget equal to the minimum is accepted.
  if (memory_budget_in_bytes < kMinSegmentWriterBudget) {
    return std::unexpected(KestrowError::invalid_argument(
        fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or "
                    "lower the number of threads.",
                    memory_budget_in_bytes)));
  }
  const size_t table_size = compute_initial_table_size(memory_budget_in_bytes);
  // The index and the schema are taken from the segment before it is moved into the serializer
  // below; after that move it must not be read.
  const segment::index::IndexCore index = segment.index();
  documents::schema::Schema schema = segment.schema();
  auto serializer = SegmentSerializer::for_segment(std::move(segment), false);
  if (!serializer) return std::unexpected(std::move(serializer.error()));
  auto postings_writers = postings::PerFieldPostingsWriter::for_schema(schema);

  std::vector<documents::tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  // Each field adds an analyzer, even one that will never tokenize anything. Leaving one out would
  // shift the later entries and give fields the wrong analyzer when they are looked up by field
  // id.
  for (const auto& [field, entry] : schema.fields()) {
    auto analyzer = index.tokenizers().get(analyzer_name(*entry));
    if (!analyzer) {
      return std::unexpected(KestrowError::schema_error(
          fmt::format("Error getting tokenizer for field: {}", entry->name())));
    }
    analyzers.push_back(std::move(*analyzer));
  }

  auto fieldnorms_writer = fieldnorm::FieldNormsWriter::for_schema(schema);
  // Fast fields resolve their tokenizer names in a manager separate from the one used for the
  // postings, so a name has to be registered there as well.
  auto fast_field_writers = fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
      schema, index.fast_field_tokenizers());
  if (!fast_field_writers) return std::unexpected(std::move(fast_field_writers.error()));
  // The table size is at most 2^19, so narrowing it to 32 bits loses nothing.
  return SegmentWriter(static_cast<uint32_t>(table_size), term_map, std::move(*serializer),
                       std::move(postings_writers), std::move(*fast_field_writers),
                       std::move(fieldnorms_writer), std::move(analyzers), std::move(schema));
}

// Sums the term map and arena context, the norms, the fast fields and the serializer. The opstamps
// and the scratch vectors are not part of the figure.
size_t SegmentWriter::mem_usage() const {
  return ctx_.mem_usage() + fieldnorms_writer_.mem_usage() + fast_field_writers_.mem_usage() +
         segment_serializer_.mem_usage();
}

// Adds one document under the id max_doc_. The kind check runs over all values first, so a
// document refused there leaves no trace in the writers, the opstamps or the id counter.
Result<void> SegmentWriter::add_document(const AddOperation& operation) {
  const uint32_t doc = max_doc_;
  const documents::schema::KestrowDocument& document = operation.document;
  // A value of the wrong kind is refused before any writer sees the document: the columnar
  // writer of a typed fast field cannot take it.
  for (const auto& [field, value] : document) {
    const documents::schema::FieldEntry& entry = schema_.get_field_entry(field);
    // A field that is neither indexed nor fast reaches no typed writer, so its values may be of
    // any kind.
    if (!entry.is_indexed() && !entry.is_fast()) continue;
    const std::optional<OwnedValue::Kind> kind = required_kind(entry);
    // The kind must match exactly: an array of numbers in a U64 field is refused here, even if
    // each element would fit.
    if (kind && value.kind() != *kind) {
      return std::unexpected(wrong_kind(entry.field_type().value_type(), entry.name()));
    }
  }
  // Stored at the position of the document's id; finalize looks opstamps up by old id when it
  // reorders them.
  doc_opstamps_.push_back(operation.opstamp);

  fast_field_writers_.add_document(document);

  // Holds pointers into the operation's document, so the contents mean something only during this
  // call. Sorting brings the values of a field together, because norms are recorded once per field
  // and token positions run on across its values.
  sorted_values_.clear();
  for (const auto& [field, value] : document) sorted_values_.emplace_back(field, &value);
  sort_values_by_field(sorted_values_);
  // Cuts the sorted values into runs of equal field. With fields 0, 0, 2 the first run covers
  // indexes 0 and 1, the second index 2.
  for (size_t start = 0; start < sorted_values_.size();) {
    const Field field = sorted_values_[start].first;
    run_.clear();
    size_t end = start;
    for (; end < sorted_values_.size() && sorted_values_[end].first == field; ++end) {
      run_.push_back(sorted_values_[end].second);
    }
    // Advanced before the check for indexed fields; otherwise the continue would visit the same
    // run forever.
    start = end;
    if (!schema_.get_field_entry(field).is_indexed()) continue;
    if (auto r = index_field_values(doc, field, run_); !r) return r;
  }

  // The store is called once per document in id order, which lets finalize fetch documents from it
  // by their old id.
  if (auto r = detail::from_io(segment_serializer_.get_store_writer().store(document, schema_)); !r)
    return r;
  ++max_doc_;
  return {};
}

// Indexes all values that one document has for one field. It must be called once per document and
// field, with the values in document order, since positions and norms are counted over the whole
// run.
Result<void> SegmentWriter::index_field_values(uint32_t doc, Field field,
                                               std::span<const OwnedValue* const> values) {
  const documents::schema::FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  postings::PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  documents::schema::Term& term = term_buffer_;
  // Writes the field and type header into the shared buffer once. The setters below then replace
  // only the value part for each term.
  term.clear_with_field_and_type(type.value_type(), field);

  // Numeric-like fields: one term per value at position 0 (a value of another kind fails the
  // document), norms count the values.
  auto index_values = [&]<typename T>(const T* (OwnedValue::*get)() const,
                                      auto&& set_value) -> Result<void> {
    uint32_t num_vals = 0;
    for (const OwnedValue* value : values) {
      const T* typed = (value->*get)();
      if (typed == nullptr) return std::unexpected(wrong_kind(type.value_type(), entry.name()));
      set_value(*typed);
      // The constant position is enough because posting_writer_from_field_entry gives these field
      // types a recorder of document ids only.
      postings_writer.subscribe(doc, 0, term, ctx_);
      ++num_vals;
    }
    // Repeated values count each time: 5, 5 and 8 give a norm of 3.
    if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, num_vals);
    return {};
  };

  switch (type.tag()) {
    case FieldType::Tag::Str: {
      // Shared by all values of the run, so positions and the token count continue from one value
      // to the next instead of restarting.
      postings::IndexingPosition indexing_position;
      documents::tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
      for (const OwnedValue* value : values) {
        // Each value has to start with a buffer that holds the header alone; index_text must
        // therefore leave no token bytes behind, or they would become part of the next value's
        // terms.
        KESTROW_ASSERT(term.is_empty(), "assertion failed: term_buffer.is_empty()");
        if (const std::string* text = value->as_str()) {
          documents::tokenizer::BoxTokenStream stream = analyzer.token_stream(*text);
          postings_writer.index_text(doc, stream, term, ctx_, indexing_position);
        } else if (const documents::tokenizer::PreTokenizedString* pre =
                       value->as_pre_tokenized()) {
          // The tokens come with the value, so the field's analyzer is bypassed.
          documents::tokenizer::PreTokenizedStream stream(*pre);
          postings_writer.index_text(doc, stream, term, ctx_, indexing_position);
        }
      }
      if (entry.has_fieldnorms()) {
        // Recorded after the loop, when the count covers the tokens of all values together.
        fieldnorms_writer_.record(doc, field, indexing_position.num_tokens);
      }
      return {};
    }
    case FieldType::Tag::U64:
      return index_values(&OwnedValue::as_u64, [&](uint64_t v) { term.set_u64(v); });
    case FieldType::Tag::I64:
      return index_values(&OwnedValue::as_i64, [&](int64_t v) { term.set_i64(v); });
    case FieldType::Tag::F64:
      return index_values(&OwnedValue::as_f64, [&](double v) { term.set_f64(v); });
    case FieldType::Tag::Bool:
      return index_values(&OwnedValue::as_bool, [&](bool v) { term.set_bool(v); });
    case FieldType::Tag::Date:
      return index_values(&OwnedValue::as_date, [&](kestrow_common::DateTime v) {
        // Terms hold whole seconds whatever precision the fast field keeps, so two dates within
        // the same second share one term.
        term.set_date(v.truncate(kestrow_common::DateTimePrecision::Seconds));
      });
    case FieldType::Tag::Bytes:
      return index_values(&OwnedValue::as_bytes,
                          [&](const documents::schema::document::Bytes& v) { term.set_bytes(v); });
    case FieldType::Tag::IpAddr:
      return index_values(&OwnedValue::as_ip_addr,
                          [&](const documents::schema::Ipv6Addr& v) { term.set_ip_addr(v); });
    // Facets go through index_text like text, with a token stream over the encoded path in place
    // of an analyzer. This branch records no norm.
    case FieldType::Tag::Facet: {
      postings::IndexingPosition indexing_position;
      for (const OwnedValue* value : values) {
        const documents::schema::Facet* facet = value->as_facet();
        if (facet == nullptr)
          return std::unexpected(wrong_kind(documents::schema::Type::Facet, entry.name()));
        documents::tokenizer::FacetTokenStream stream(facet->encoded_str());
        postings_writer.index_text(doc, stream, term, ctx_, indexing_position);
      }
      return {};
    }
    case FieldType::Tag::JsonObject: {
      // Bundles what the JSON walk needs for one document: the term buffer with its header already
      // set, the field's analyzer, and the path and position scratch state kept in this writer.
      core::json_utils::JsonIndexing target{doc,
                                            entry.name(),
                                            per_field_text_analyzers_[field.field_id()],
                                            term,
                                            postings_writer,
                                            json_path_writer_,
                                            ctx_,
                                            json_positions_per_path_};
      const bool expand_dots = type.json_object_options()->expand_dots_enabled;
      return core::json_utils::index_json_values(values, expand_dots, target);
    }
  }
  return {};
}

// Callable only on an rvalue, since it moves the term context, the serializer and possibly the
// opstamps away; the writer must not be used afterwards. On success it returns one opstamp per
// document in final id order.
Result<std::vector<Opstamp>> SegmentWriter::finalize() && {
  // Has to come before the norms are serialized below, so that trailing documents without a
  // recorded norm are covered too.
  fieldnorms_writer_.pad_to_max_doc(max_doc_);
  // Held separately because the serializer is consumed at the end, while files are still opened
  // through the segment in between.
  const segment::index::Segment segment = segment_serializer_.segment();
  const segment::index::IndexSettings& settings = segment.index().settings();

  std::optional<DocIdMapping> mapping;
  if (const auto& sort_by = settings.sort_by_field) {
    if (!schema_.get_field(sort_by->field)) {
      return std::unexpected(KestrowError::invalid_argument(fmt::format(
          "field to sort index by not found: {}", kestrow_common::debug_quote(sort_by->field))));
    }
    // Position n of the result holds the old id of the document that becomes n.
    std::vector<uint32_t> new_to_old = fast_field_writers_.columnar_writer().sort_order(
        sort_by->field, max_doc_, sort_by->order == segment::index::Order::Desc);
    if (new_to_old.size() != max_doc_) {
      // Only numerical and date columns give an order; any other fast field cannot sort.
      return std::unexpected(KestrowError::invalid_argument(
          fmt::format("field to sort index by has no numerical or date fast field: {}",
                      kestrow_common::debug_quote(sort_by->field))));
    }
    // If the order is 2, 0, 1, old document 2 becomes 0, old 0 becomes 1 and old 1 becomes 2.
    // Norms, postings, fast fields, store and opstamps all have to use this one mapping, or data
    // of different documents would be mixed.
    mapping = DocIdMapping::from_new_id_to_old_id(std::move(new_to_old));
  }
  // Null tells the norm and postings writers to keep the ids as they are. The pointer refers to
  // the local mapping, which lives until the end of this function.
  const DocIdMapping* mapping_ptr = mapping ? &*mapping : nullptr;
  // Unsorted, the store holds its final bytes already: it finishes while the rest is written.
  if (!mapping) segment_serializer_.start_closing_store();

  KESTROW_LOG_DEBUG(kSegmentWriterLog, "remap-and-write");
  if (auto fieldnorms_serializer = segment_serializer_.extract_fieldnorms_serializer()) {
    if (auto r = detail::from_io(
            fieldnorms_writer_.serialize(std::move(*fieldnorms_serializer), mapping_ptr));
        !r)
      return std::unexpected(std::move(r.error()));
  }
  // Reads back the norms just written, so this cannot move above their serialization. They are
  // already in new id order, matching the ids the postings are written with.
  auto fieldnorm_file = segment.open_read(segment::index::SegmentFileKind::FieldNorm);
  if (!fieldnorm_file) return std::unexpected(std::move(fieldnorm_file.error()));
  auto fieldnorm_readers = formats::fieldnorm::FieldNormReaders::open(*fieldnorm_file);
  if (!fieldnorm_readers) return std::unexpected(std::move(fieldnorm_readers.error()));

  // The context is passed by value, so the term map and its arena are gone before the fast fields
  // are serialized.
  if (auto r = postings::serialize_postings(std::move(ctx_), schema_, per_field_postings_writers_,
                                            *fieldnorm_readers, mapping_ptr,
                                            segment_serializer_.get_postings_serializer());
      !r)
    return std::unexpected(std::move(r.error()));

  KESTROW_LOG_DEBUG(kSegmentWriterLog, "fastfield-serialize");
  std::optional<std::span<const uint32_t>> old_to_new;
  // Fast fields need the direction from old to new id, the opposite of the one used for the store
  // and the opstamps.
  if (mapping) old_to_new = mapping->old_to_new();
  if (auto r = fast_field_writers_.serialize(max_doc_, old_to_new,
                                             segment_serializer_.get_fast_field_write());
      !r)
    return std::unexpected(std::move(r.error()));

  // Documents were stored in the order they were added, so a sorted index needs a second pass that
  // copies them in new order into the final store.
  if (mapping) {
    KESTROW_LOG_DEBUG(kSegmentWriterLog, "resort-docstore");
    auto store_write = segment.open_write(segment::index::SegmentFileKind::Store);
    if (!store_write) return std::unexpected(std::move(store_write.error()));
    auto sorted_store = detail::from_io(formats::store::StoreWriter::create(
        std::move(*store_write), settings.docstore_compression, settings.docstore_blocksize,
        settings.docstore_compress_dedicated_thread));
    if (!sorted_store) return std::unexpected(std::move(sorted_store.error()));
    // Installs the new writer in the serializer and gets the temporary one back. That one has to
    // be closed before its file is opened for reading, or its last data might still be pending.
    formats::store::StoreWriter temp_store =
        segment_serializer_.exchange_store_writer(std::move(*sorted_store));
    if (auto r = detail::from_io(temp_store.close()); !r)
      return std::unexpected(std::move(r.error()));
    auto temp_file = segment.open_read(segment::index::SegmentFileKind::StoreTemp);
    if (!temp_file) return std::unexpected(std::move(temp_file.error()));
    auto temp_reader = detail::from_io(formats::store::StoreReader::open(*temp_file, 1));
    if (!temp_reader) return std::unexpected(std::move(temp_reader.error()));
    formats::store::StoreWriter& store_writer = segment_serializer_.get_store_writer();
    // Walking the mapping by new id makes the nth document written the one with id n. The stored
    // bytes are copied as they are, without being decoded into documents.
    for (uint32_t old_doc : mapping->new_to_old()) {
      auto bytes = temp_reader->get_document_bytes(old_doc);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (auto r = detail::from_io(store_writer.store_bytes(bytes->as_slice())); !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  KESTROW_LOG_DEBUG(kSegmentWriterLog, "serializer-close");
  if (auto r = std::move(segment_serializer_).close(); !r)
    return std::unexpected(std::move(r.error()));

  if (!mapping) return std::move(doc_opstamps_);
  std::vector<Opstamp> remapped;
  remapped.reserve(doc_opstamps_.size());
  // With order 2, 0, 1 and opstamps 10, 11, 12 the result is 12, 10, 11.
  for (uint32_t old_doc : mapping->new_to_old()) remapped.push_back(doc_opstamps_[old_doc]);
  return remapped;
}

}  // namespace kestrow::indexing::indexer
