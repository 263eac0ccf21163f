/*
 * Merges several segments into one, renumbering the live documents without gaps. IndexMerger::open
 * picks and orders the readers, and write builds one mapping from new to old document ids that
 * every later step follows: field norms, postings, stored documents, then fast fields. The mapping
 * either concatenates the segments or interleaves them by the sort field, and the steps take
 * cheaper paths when the segments' order is kept. Field norms have to come before postings,
 * because the postings step reads the finished norms file back.
 */
#include "kestrow/indexing/indexer/merger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "indexer/io_result.h"
#include "kestrow/formats/fieldnorm/fieldnorm_code.h"
#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/formats/query/docset.h"
#include "kestrow/formats/termdict/term_merger.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow_columnar/merge/merge_columnar.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::indexer {

using documents::schema::Field;
using documents::schema::FieldType;
using kestrow_columnar::ColumnType;
using segment::index::SegmentReader;

namespace {

constexpr const char* kMergerLog = "kestrow::indexer::merger";
// No new id: the old document is deleted.
constexpr uint32_t kNoNewDoc = std::numeric_limits<uint32_t>::max();

using SortAccessor = std::shared_ptr<const kestrow_columnar::column_values::ColumnValues<uint64_t>>;

// Logs "<step> took <elapsed>" at the end of a step when debug logging was on at its start.
class ScopedTimer {
 public:
  // Whether to log is decided here once, so a level change during the step has no effect on it.
  explicit ScopedTimer(const char* step)
      : step_(step),
        enabled_(kestrow_common::logging::logger(kMergerLog).should_log(spdlog::level::debug)),
        start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    if (!enabled_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    KESTROW_LOG_DEBUG(kMergerLog, "{} took {}µs", step_, elapsed.count());
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  // Only the pointer is kept, so the text has to outlive the timer; the callers pass string
  // literals.
  const char* step_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

// The sort field's first value of every document of the reader (0 without one).
Result<SortAccessor> get_sort_field_accessor(const SegmentReader& reader,
                                             const segment::index::IndexSortByField& sort_by) {
  // An unknown field name returns the schema's own error here, before the column lookup can report
  // a missing fast field.
  if (auto field = reader.schema().get_field(sort_by.field); !field) {
    return std::unexpected(std::move(field.error()));
  }
  auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, sort_by.field);
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) {
    return std::unexpected(KestrowError::schema_error(
        segment::fastfield::FastFieldNotAvailableError{sort_by.field}.to_string()));
  }
  // Documents without a value compare as 0, so they come first in an ascending merge and last in a
  // descending one.
  return (*column)->first.first_or_default_values(0);
}

Result<std::vector<SortAccessor>> sort_accessors(const std::vector<SegmentReader>& readers,
                                                 const segment::index::IndexSortByField& sort_by) {
  // Entry i belongs to readers[i]. The mapping code indexes both by segment ordinal, so a change
  // in the readers' order calls for new accessors.
  std::vector<SortAccessor> accessors;
  accessors.reserve(readers.size());
  for (const SegmentReader& reader : readers) {
    auto accessor = get_sort_field_accessor(reader, sort_by);
    if (!accessor) return std::unexpected(std::move(accessor.error()));
    accessors.push_back(std::move(*accessor));
  }
  return accessors;
}

// Gives one entry per reader, in reader order. An empty entry means that all of the reader's
// documents are alive, and later steps then skip the bitset altogether.
std::vector<std::optional<formats::fastfield::AliveBitSet>> alive_sets(
    const std::vector<SegmentReader>& readers) {
  std::vector<std::optional<formats::fastfield::AliveBitSet>> out;
  out.reserve(readers.size());
  for (const SegmentReader& reader : readers) {
    if (reader.has_deletes() && reader.alive_bitset() != nullptr) {
      out.emplace_back(*reader.alive_bitset());
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// Lays the live documents of the readers end to end. If reader 0 keeps documents 0 and 2 and
// reader 1 keeps 0 and 1, the new ids 0 to 3 stand for (0,0), (0,2), (1,0) and (1,1).
SegmentDocIdMapping concatenated_mapping(const std::vector<SegmentReader>& readers,
                                         uint32_t max_doc) {
  std::vector<DocAddress> new_to_old;
  new_to_old.reserve(max_doc);
  bool any_deletes = false;
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    // One reader with deletes is enough to change the mapping's kind, which stops
    // write_fast_fields from stacking the columns.
    any_deletes |= readers[ord].has_deletes();
    for (uint32_t doc : readers[ord].doc_ids_alive()) new_to_old.push_back({ord, doc});
  }
  return SegmentDocIdMapping(
      std::move(new_to_old),
      any_deletes ? DocIdMappingKind::ConcatenatedWithDeletes : DocIdMappingKind::Concatenated,
      alive_sets(readers));
}

// A k-way merge of the readers' alive documents by sort value: a binary heap of stream heads in
// which a parent is swapped only with a strictly "less" child, so equal values keep heap order.
SegmentDocIdMapping sorted_mapping(const std::vector<SegmentReader>& readers,
                                   const std::vector<SortAccessor>& accessors,
                                   segment::index::Order order, uint32_t max_doc) {
  // One reader's position in the merge. value caches the sort value of the document at it, so
  // comparisons in the heap read no column; it has to be refreshed whenever it moves.
  struct Stream {
    uint32_t ord;
    SegmentReader::AliveDocIds::Iterator it;
    SegmentReader::AliveDocIds::Iterator end;
    uint64_t value;
  };
  // The ranges stay in this vector until the heap is drained, and each stream's begin and end come
  // from the same stored range.
  std::vector<SegmentReader::AliveDocIds> alive;
  alive.reserve(readers.size());
  for (const SegmentReader& reader : readers) alive.push_back(reader.doc_ids_alive());
  std::vector<Stream> heap;
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    auto it = alive[ord].begin();
    auto end = alive[ord].end();
    // A reader without live documents gets no stream, so every stream in the heap has a current
    // document to read.
    if (it == end) continue;
    heap.push_back({ord, it, end, accessors[ord]->get_val(*it)});
  }
  const bool asc = order == segment::index::Order::Asc;
  // Strict in both directions: equal values are never "less", which is what leaves ties where they
  // are.
  auto less = [asc](const Stream& a, const Stream& b) {
    return asc ? a.value < b.value : a.value > b.value;
  };
  auto sift_down = [&](size_t slot) {
    for (;;) {
      const size_t left = 2 * slot + 1;
      const size_t right = left + 1;
      if (right < heap.size()) {
        // On a tie between the children the left one is taken, since the right one has to be
        // strictly less to win.
        const size_t child = less(heap[right], heap[left]) ? right : left;
        if (!less(heap[child], heap[slot])) return;
        std::swap(heap[child], heap[slot]);
        slot = child;
      } else {
        // Here a left child, if there is one, is the last element of the heap and has no children,
        // so one swap is enough. An empty heap also ends up here and returns untouched.
        if (left < heap.size() && less(heap[left], heap[slot])) std::swap(heap[left], heap[slot]);
        return;
      }
    }
  };
  // Builds the heap from the last parent back to the root: with 5 streams the loop visits slots 1
  // and 0. The size check also keeps the unsigned subtraction from wrapping on an empty heap.
  if (heap.size() > 1) {
    for (size_t parent = (heap.size() - 2) / 2 + 1; parent-- > 0;) sift_down(parent);
  }
  std::vector<DocAddress> new_to_old;
  new_to_old.reserve(max_doc);
  // Takes the smallest head (largest when descending) until all streams end. Ascending streams
  // with values 1, 5 and 3, 4 come out as 1, 3, 4, 5. The result is sorted only if each reader's
  // documents are already in sort order, because a stream is read strictly forward.
  while (!heap.empty()) {
    Stream& root = heap.front();
    new_to_old.push_back({root.ord, *root.it});
    ++root.it;
    if (root.it != root.end) {
      root.value = accessors[root.ord]->get_val(*root.it);
    } else {
      // A finished stream is replaced by the last one. When it was the only stream, the heap
      // becomes empty and the sift below does nothing.
      heap.front() = heap.back();
      heap.pop_back();
    }
    sift_down(0);
  }
  return SegmentDocIdMapping(std::move(new_to_old), DocIdMappingKind::SortedByField,
                             alive_sets(readers));
}

// Tells whether plain concatenation already gives sorted output. Comparing neighbours is enough
// because the ranges chain. Touching ranges pass: ascending [1,5] then [5,9] is accepted, while
// [1,6] then [5,9] is not. With no reader or a single one the answer is true.
bool is_disjunct_and_sorted_on_sort_property(const std::vector<SortAccessor>& accessors,
                                             segment::index::Order order) {
  for (size_t i = 1; i < accessors.size(); ++i) {
    const auto& a = *accessors[i - 1];
    const auto& b = *accessors[i];
    const bool follows = order == segment::index::Order::Asc ? a.max_value() <= b.min_value()
                                                             : a.min_value() >= b.max_value();
    if (!follows) return false;
  }
  return true;
}

// Whether a term of the field carries frequencies: the field's record option decides, and in a
// JSON field only text leaves (the type code after the path's 0x00) record them.
bool term_has_freq(std::span<const uint8_t> key, documents::schema::IndexRecordOption option,
                   bool is_json) {
  if (!documents::schema::has_freq(option)) return false;
  if (!is_json) return true;
  const auto end_of_path = std::find(key.begin(), key.end(), uint8_t{0});
  // Both end checks have to come before the read of the type byte. A key with no 0x00, or with
  // nothing after it, is treated as having no frequencies.
  return end_of_path != key.end() && end_of_path + 1 != key.end() &&
         *(end_of_path + 1) == documents::schema::type_code(documents::schema::Type::Str);
}

// The inverted index of one field in every segment being merged, and its terms merged into one
// stream in term order (a term found in several segments comes out once, with all of them).
struct FieldTerms {
  std::vector<std::shared_ptr<const segment::index::InvertedIndexReader>>
      inverted;  // by segment ordinal
  formats::termdict::TermMerger merger;
};

Result<FieldTerms> open_field_terms(const std::vector<SegmentReader>& readers, Field field) {
  std::vector<std::shared_ptr<const segment::index::InvertedIndexReader>> inverted;
  std::vector<formats::termdict::TermMerger::Streamer> streams;
  inverted.reserve(readers.size());
  for (const SegmentReader& reader : readers) {
    auto field_reader = reader.inverted_index(field);
    if (!field_reader) return std::unexpected(std::move(field_reader.error()));
    // Streams and inverted readers are added in the same order, so the segment ordinals reported
    // by the merger also index inverted.
    streams.push_back((*field_reader)->terms().stream());
    inverted.push_back(std::move(*field_reader));
  }
  return FieldTerms{std::move(inverted), formats::termdict::TermMerger(std::move(streams))};
}

// The number of tokens the field holds in the documents that survive the merge, which the merged
// segment records for scoring (the average field length). A segment without deletes gives its
// own count; with deletes, the alive documents' lengths are summed from their field norms, or,
// for a field without norms, the segment's count is scaled by its share of alive documents.
Result<uint64_t> count_alive_tokens(
    const std::vector<SegmentReader>& readers,
    const std::vector<std::shared_ptr<const segment::index::InvertedIndexReader>>& inverted,
    Field field) {
  uint64_t total_num_tokens = 0;
  for (size_t ord = 0; ord < readers.size(); ++ord) {
    const SegmentReader& reader = readers[ord];
    // Without deletes the stored count is exact, and no document has to be visited.
    if (!reader.has_deletes()) {
      total_num_tokens += inverted[ord]->total_num_tokens();
      continue;
    }
    auto norms = reader.fieldnorms_readers().get_field(field);
    if (!norms) return std::unexpected(std::move(norms.error()));
    if (*norms) {
      // Counts documents per one-byte norm id first, so each id is converted to a length just
      // once. Three live documents whose id maps to length 10 add 30 tokens.
      std::array<uint64_t, 256> counts{};
      for (uint32_t doc : reader.doc_ids_alive()) ++counts[(*norms)->fieldnorm_id(doc)];
      for (size_t id = 0; id < counts.size(); ++id) {
        total_num_tokens +=
            counts[id] * formats::fieldnorm::fieldnorm_id_to_length(static_cast<uint8_t>(id));
      }
    } else if (reader.max_doc() != 0) {
      // With 30 of 40 documents alive and 1000 tokens recorded, this adds 750. The cast drops any
      // fraction, and the check above keeps an empty segment from dividing by zero.
      const double share = static_cast<double>(reader.num_docs()) / reader.max_doc();
      total_num_tokens +=
          static_cast<uint64_t>(share * static_cast<double>(inverted[ord]->total_num_tokens()));
    }
  }
  return total_num_tokens;
}

// The postings of the merger's current term in each segment that still has an alive document
// holding it, with the number of such documents over all segments (the merged term's document
// frequency, which is written before its documents).
struct TermPostings {
  std::vector<std::pair<uint32_t, formats::postings::SegmentPostings>>
      postings;  // by segment ordinal
  uint32_t total_doc_freq = 0;
};

Result<TermPostings> alive_postings_of_term(
    const formats::termdict::TermMerger& merger,
    const std::vector<std::shared_ptr<const segment::index::InvertedIndexReader>>& inverted,
    const SegmentDocIdMapping& mapping, documents::schema::IndexRecordOption record_option) {
  const auto& alive = mapping.per_segment_alive();
  TermPostings out;
  // Segments are kept in the order in which the merger lists them. With a trivial mapping
  // TermDocsWriter writes straight through, so it depends on this order being ascending by segment
  // ordinal.
  for (const auto& [segment_ord, term_ord] : merger.matching_segments()) {
    auto term_info = detail::from_io(merger.dictionary(segment_ord).term_info_from_ord(term_ord));
    if (!term_info) return std::unexpected(std::move(term_info.error()));
    auto postings = inverted[segment_ord]->read_postings_from_terminfo(*term_info, record_option);
    if (!postings) return std::unexpected(KestrowError(std::move(postings.error())));
    // The stored document frequency still counts deleted documents, so a segment with deletes
    // needs a count against its alive set. The serializer is given the total before any document,
    // which is why this cannot wait for the write.
    const uint32_t doc_freq = alive[segment_ord]
                                  ? postings->doc_freq_given_deletes(*alive[segment_ord])
                                  : postings->doc_freq();
    // Leaving the segment out saves TermDocsWriter from walking postings in which every document
    // would be skipped.
    if (doc_freq == 0) continue;
    out.total_doc_freq += doc_freq;
    out.postings.emplace_back(static_cast<uint32_t>(segment_ord), std::move(*postings));
  }
  KESTROW_ASSERT(out.total_doc_freq == 0 || !out.postings.empty(),
                 "assertion failed: !segment_postings_containing_the_term.is_empty()");
  return out;
}

// Writes one term's documents under their new ids, in ascending new id as postings require. When
// the merge keeps the segments' order (the mapping is trivial) the documents already come in that
// order and go straight out; when it sorts by a field they are gathered and sorted first. Holds
// the buffers reused from term to term.
class TermDocsWriter {
 public:
  TermDocsWriter(const SegmentDocIdMapping& mapping,
                 const std::vector<std::vector<uint32_t>>& old_to_new)
      : mapping_(mapping), old_to_new_(old_to_new) {
    positions_.reserve(1000);
  }

  // The number of alive documents read from the postings.
  uint32_t write(std::vector<std::pair<uint32_t, formats::postings::SegmentPostings>>& kept,
                 bool has_term_freq, formats::postings::FieldSerializer& out) {
    uint32_t docs_read = 0;
    for (auto& [segment_ord, postings] : kept) {
      const std::vector<uint32_t>& new_ids = old_to_new_[segment_ord];
      for (uint32_t doc = postings.doc(); doc != formats::query::TERMINATED;
           doc = postings.advance()) {
        // A document id past the end of the table is handled like a deleted one, so it is neither
        // read out of bounds nor counted. The caller notices the shortfall through docs_read.
        const uint32_t new_doc = doc < new_ids.size() ? new_ids[doc] : kNoNewDoc;
        if (new_doc == kNoNewDoc) continue;
        ++docs_read;
        uint32_t term_freq = 0;
        if (has_term_freq) {
          postings.positions_with_offset(0, positions_);
          term_freq = postings.term_freq();
        } else {
          // The buffer is shared between documents and terms, so positions left from an earlier
          // term have to go, or they would be written with this one.
          positions_.clear();
        }
        if (mapping_.is_trivial()) {
          out.write_doc(new_doc, term_freq, delta_computer_.compute_delta(positions_));
        } else {
          // The positions are copied because positions_ is overwritten by the next document.
          sorted_docs_.push_back({new_doc, term_freq, positions_});
        }
      }
    }
    // Sorting has to wait for all segments, since in a sorted merge a later segment can hold
    // smaller new ids than an earlier one.
    if (!mapping_.is_trivial()) flush_sorted(out);
    return docs_read;
  }

 private:
  struct SortedDoc {
    uint32_t new_doc;
    uint32_t term_freq;
    std::vector<uint32_t> positions;
  };

  void flush_sorted(formats::postings::FieldSerializer& out) {
    // New ids are unique, each standing for one old document, so an unstable sort still gives a
    // single possible order.
    std::sort(sorted_docs_.begin(), sorted_docs_.end(),
              [](const SortedDoc& a, const SortedDoc& b) { return a.new_doc < b.new_doc; });
    for (const SortedDoc& d : sorted_docs_) {
      out.write_doc(d.new_doc, d.term_freq, delta_computer_.compute_delta(d.positions));
    }
    // Leaves the buffer empty for the next term; without this the term's documents would be
    // written again.
    sorted_docs_.clear();
  }

  // Both references are borrowed from the caller and have to outlive the writer.
  const SegmentDocIdMapping& mapping_;
  const std::vector<std::vector<uint32_t>>& old_to_new_;
  std::vector<uint32_t> positions_;
  DeltaComputer delta_computer_;
  std::vector<SortedDoc> sorted_docs_;
};

}  // namespace

// The limit itself is rejected too: a merge has to stay strictly below kMaxMergedDocs. The 64-bit
// parameter lets the sum of many segments arrive here without having wrapped.
Result<void> check_merged_max_doc(uint64_t max_doc) {
  if (max_doc >= kMaxMergedDocs) {
    return std::unexpected(KestrowError::invalid_argument(
        fmt::format("The segment resulting from this merge would have {} docs,which exceeds the "
                    "limit {}.",
                    max_doc, kMaxMergedDocs)));
  }
  return {};
}

// Lists the columns that the schema asks for, which write_fast_fields hands to the columnar merge
// along with the readers' own columns. Fields that are not fast are left out.
std::vector<std::pair<std::string, ColumnType>> extract_fast_field_required_columns(
    const documents::schema::Schema& schema) {
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_fast()) continue;
    std::optional<ColumnType> type;
    switch (entry->field_type().tag()) {
      case FieldType::Tag::Str:
      case FieldType::Tag::Facet:
        type = ColumnType::Str;
        break;
      case FieldType::Tag::U64:
        type = ColumnType::U64;
        break;
      case FieldType::Tag::I64:
        type = ColumnType::I64;
        break;
      case FieldType::Tag::F64:
        type = ColumnType::F64;
        break;
      case FieldType::Tag::Bool:
        type = ColumnType::Bool;
        break;
      case FieldType::Tag::Date:
        type = ColumnType::DateTime;
        break;
      case FieldType::Tag::Bytes:
        type = ColumnType::Bytes;
        break;
      case FieldType::Tag::IpAddr:
        type = ColumnType::IpAddr;
        break;
      // A JSON field adds no entry: type stays empty, as the field tag alone does not determine
      // one column type.
      case FieldType::Tag::JsonObject:
        break;
    }
    if (type) columns.emplace_back(entry->name(), *type);
  }
  return columns;
}

// Turns positions into gaps: 3, 7, 12 becomes 3, 4, 5. Positions have to be ascending, as the
// unsigned subtraction would wrap on a step back. The returned span points into buffer_ and holds
// only until the next call.
std::span<const uint32_t> DeltaComputer::compute_delta(std::span<const uint32_t> positions) {
  // The buffer only grows, so it can be longer than the current input; the span returned at the
  // end is cut to the input's length.
  if (buffer_.size() < positions.size()) buffer_.resize(positions.size(), 0);
  uint32_t previous = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    buffer_[i] = positions[i] - previous;
    previous = positions[i];
  }
  return std::span<const uint32_t>(buffer_.data(), positions.size());
}

// Opens a reader for each segment that still has live documents, puts the readers in the order the
// merge will use and checks the size of the result. Segment ordinals from here on are positions in
// this reader list, not in the segments argument.
Result<IndexMerger> IndexMerger::open(documents::schema::Schema schema,
                                      segment::index::IndexSettings settings,
                                      std::span<const segment::index::Segment> segments) {
  std::vector<SegmentReader> readers;
  for (const segment::index::Segment& segment : segments) {
    // Skips segments whose documents are all deleted, and empty ones too, since 0 equals 0.
    if (segment.meta().max_doc() == segment.meta().num_deleted_docs()) continue;
    auto reader = SegmentReader::open_with_custom_alive_set(segment, std::nullopt);
    if (!reader) return std::unexpected(std::move(reader.error()));
    readers.push_back(std::move(*reader));
  }
  uint64_t max_doc = 0;
  // num_docs counts live documents only, so this sum is the exact size of the merged segment.
  for (const SegmentReader& reader : readers) max_doc += reader.num_docs();

  // Orders readers by their smallest sort value, so that segments with disjoint ranges end up next
  // to each other in sort order and get_doc_id_mapping can concatenate them. Ascending minimums
  // 50, 10, 30 become 10, 30, 50; readers with equal minimums keep their given order.
  if (const auto& sort_by = settings.sort_by_field) {
    auto accessors = sort_accessors(readers, *sort_by);
    if (!accessors) return std::unexpected(std::move(accessors.error()));
    std::vector<std::pair<uint64_t, size_t>> keyed;
    for (size_t i = 0; i < readers.size(); ++i) keyed.emplace_back((*accessors)[i]->min_value(), i);
    const bool asc = sort_by->order == segment::index::Order::Asc;
    std::stable_sort(keyed.begin(), keyed.end(), [asc](const auto& a, const auto& b) {
      return asc ? a.first < b.first : a.first > b.first;
    });
    std::vector<SegmentReader> ordered;
    ordered.reserve(readers.size());
    for (const auto& [min, i] : keyed) ordered.push_back(readers[i]);
    readers = std::move(ordered);
  }
  // Has to pass before the cast below, which would otherwise cut a larger total down to 32 bits.
  if (auto r = check_merged_max_doc(max_doc); !r) return std::unexpected(std::move(r.error()));
  return IndexMerger(std::move(schema), std::move(settings), std::move(readers),
                     static_cast<uint32_t>(max_doc));
}

// Chooses between concatenating and interleaving. Without a sort field, or when the readers' value
// ranges already follow one another, concatenation gives the right order; only overlapping ranges
// need the k-way merge.
Result<SegmentDocIdMapping> IndexMerger::get_doc_id_mapping() const {
  const auto& sort_by = index_settings_.sort_by_field;
  if (!sort_by) return concatenated_mapping(readers_, max_doc_);
  // The accessors are fetched again, not carried over from open, because open may have reordered
  // the readers since.
  auto accessors = sort_accessors(readers_, *sort_by);
  if (!accessors) return std::unexpected(std::move(accessors.error()));
  if (is_disjunct_and_sorted_on_sort_property(*accessors, sort_by->order)) {
    return concatenated_mapping(readers_, max_doc_);
  }
  return sorted_mapping(readers_, *accessors, sort_by->order, max_doc_);
}

Result<void> IndexMerger::check_cancelled() const {
  // An unset callback means that the merge cannot be cancelled.
  if (cancelled_ && cancelled_())
    return std::unexpected(KestrowError::system_error("The merge was cancelled."));
  return {};
}

// Runs the whole merge and returns the number of documents written. It consumes both the merger
// and the serializer. Cancellation is checked before each of the four steps, and any failure
// returns at once without closing the serializer.
Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  auto mapping = get_doc_id_mapping();
  if (!mapping) return std::unexpected(std::move(mapping.error()));

  if (auto r = check_cancelled(); !r) return std::unexpected(std::move(r.error()));
  KESTROW_LOG_DEBUG(kMergerLog, "write-fieldnorms");
  // This step closes the norms file, which write_postings then opens for reading; swapping the two
  // would leave it nothing to read.
  if (auto r = write_fieldnorms(serializer.extract_fieldnorms_serializer(), *mapping); !r)
    return std::unexpected(std::move(r.error()));

  if (auto r = check_cancelled(); !r) return std::unexpected(std::move(r.error()));
  KESTROW_LOG_DEBUG(kMergerLog, "write-postings");
  if (auto r = write_postings(serializer, *mapping); !r)
    return std::unexpected(std::move(r.error()));

  if (auto r = check_cancelled(); !r) return std::unexpected(std::move(r.error()));
  KESTROW_LOG_DEBUG(kMergerLog, "write-storagefields");
  if (auto r = write_storable_fields(serializer.get_store_writer(), *mapping); !r)
    return std::unexpected(std::move(r.error()));

  if (auto r = check_cancelled(); !r) return std::unexpected(std::move(r.error()));
  KESTROW_LOG_DEBUG(kMergerLog, "write-fastfields");
  // The last step that needs the mapping, so it can be moved instead of copied.
  if (auto r = write_fast_fields(serializer.get_fast_field_write(), std::move(*mapping)); !r)
    return std::unexpected(std::move(r.error()));

  KESTROW_LOG_DEBUG(kMergerLog, "close-serializer");
  if (auto r = std::move(serializer).close(); !r) return std::unexpected(std::move(r.error()));
  return max_doc_;
}

// Writes, for each field with norms, one byte per merged document in new id order. The norm ids
// are copied as they are, not computed again from the text.
Result<void> IndexMerger::write_fieldnorms(
    std::optional<fieldnorm::FieldNormsSerializer> serializer,
    const SegmentDocIdMapping& mapping) const {
  // Without a norms serializer there is nothing to write, which counts as success.
  if (!serializer) return {};
  std::vector<uint8_t> fieldnorm_ids;
  fieldnorm_ids.reserve(max_doc_);
  for (Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    std::vector<formats::fieldnorm::FieldNormReader> norms;
    norms.reserve(readers_.size());
    for (const SegmentReader& reader : readers_) {
      auto norm = reader.get_fieldnorms_reader(field);
      if (!norm) return std::unexpected(std::move(norm.error()));
      // Pushed in reader order so that old.segment_ord finds the right reader below.
      norms.push_back(std::move(*norm));
    }
    fieldnorm_ids.clear();
    for (const DocAddress& old : mapping.new_to_old()) {
      fieldnorm_ids.push_back(norms[old.segment_ord].fieldnorm_id(old.doc_id));
    }
    if (auto r = detail::from_io(serializer->serialize_field(field, fieldnorm_ids)); !r) return r;
  }
  return detail::from_io(std::move(*serializer).close());
}

Result<void> IndexMerger::write_postings(SegmentSerializer& serializer,
                                         const SegmentDocIdMapping& mapping) const {
  const segment::index::SegmentMeta& meta = serializer.segment().meta();
  // Opens the merged segment's own norms, already in new id order, so the postings serializer can
  // look them up by new document id.
  auto fieldnorm_file = serializer.segment().index().directory().open_read(
      meta.relative_path(segment::index::SegmentFileKind::FieldNorm));
  if (!fieldnorm_file) return std::unexpected(KestrowError(std::move(fieldnorm_file.error())));
  auto fieldnorm_readers = formats::fieldnorm::FieldNormReaders::open(*fieldnorm_file);
  if (!fieldnorm_readers) return std::unexpected(std::move(fieldnorm_readers.error()));

  // Per reader, the new id of every old document (kNoNewDoc for deleted ones).
  std::vector<std::vector<uint32_t>> old_to_new(readers_.size());
  for (size_t ord = 0; ord < readers_.size(); ++ord) {
    // Sized by max_doc and not by num_docs, because old ids still count deleted documents.
    old_to_new[ord].assign(readers_[ord].max_doc(), kNoNewDoc);
  }
  const auto new_to_old = mapping.new_to_old();
  for (uint32_t new_doc = 0; new_doc < new_to_old.size(); ++new_doc) {
    // Inverts the mapping. If new ids 0, 1, 2 stand for (0,0), (0,2) and (1,0), then reader 0's
    // table is 0, kNoNewDoc, 1 and reader 1's starts with 2.
    old_to_new[new_to_old[new_doc].segment_ord][new_to_old[new_doc].doc_id] = new_doc;
  }

  for (const auto& [field, entry] : schema_.fields()) {
    auto fieldnorm_reader = fieldnorm_readers->get_field(field);
    if (!fieldnorm_reader) return std::unexpected(std::move(fieldnorm_reader.error()));
    if (!entry->is_indexed()) continue;
    ScopedTimer timer("write-postings-for-field");
    if (auto r = write_postings_for_field(field, std::move(*fieldnorm_reader), mapping, old_to_new,
                                          serializer.get_postings_serializer());
        !r)
      return r;
  }
  return {};
}

// Writes one field's terms and postings. The serializer calls are nested: new_field, then for each
// kept term new_term, its documents and close_term, and finally close. The token total and each
// term's document count have to be known before the part they describe is written.
Result<void> IndexMerger::write_postings_for_field(
    Field field, std::optional<formats::fieldnorm::FieldNormReader> fieldnorm_reader,
    const SegmentDocIdMapping& mapping, const std::vector<std::vector<uint32_t>>& old_to_new,
    formats::postings::InvertedIndexSerializer& serializer) const {
  // The field's terms of every segment, merged into one stream in term order.
  auto terms = open_field_terms(readers_, field);
  if (!terms) return std::unexpected(std::move(terms.error()));
  auto total_num_tokens = count_alive_tokens(readers_, terms->inverted, field);
  if (!total_num_tokens) return std::unexpected(std::move(total_num_tokens.error()));
  auto field_serializer =
      detail::from_io(serializer.new_field(field, *total_num_tokens, std::move(fieldnorm_reader)));
  if (!field_serializer) return std::unexpected(std::move(field_serializer.error()));
  const documents::schema::FieldEntry& entry = schema_.get_field_entry(field);
  const documents::schema::IndexRecordOption record_option =
      formats::postings::field_record_option(entry);
  const bool is_json = entry.field_type().tag() == FieldType::Tag::JsonObject;
  formats::termdict::TermMerger& merger = terms->merger;
  // Created once per field, so its buffers are reused across the field's terms.
  TermDocsWriter docs(mapping, old_to_new);
  uint32_t terms_since_check = 0;
  while (merger.advance()) {
    // A cancelled merge stops within a few thousand terms, not at the end of a large field.
    if (++terms_since_check == 4096) {
      terms_since_check = 0;
      if (auto r = check_cancelled(); !r) return r;
    }
    auto kept = alive_postings_of_term(merger, terms->inverted, mapping, record_option);
    if (!kept) return std::unexpected(std::move(kept.error()));
    // A term whose documents are all deleted leaves the merged segment.
    if (kept->total_doc_freq == 0) continue;
    const bool has_term_freq = term_has_freq(merger.key(), record_option, is_json);
    if (auto r = detail::from_io(
            field_serializer->new_term(merger.key(), kept->total_doc_freq, has_term_freq));
        !r)
      return r;
    const uint32_t docs_read = docs.write(kept->postings, has_term_freq, *field_serializer);
    // Postings that end early (a damaged block ends its term) would give the merged segment a
    // term whose document count its postings do not hold: the merge stops and the segments stay.
    if (docs_read != kept->total_doc_freq) {
      return std::unexpected(KestrowError(DataCorruption::comment_only(
          fmt::format("the postings of a term of field {} hold {} of its {} documents",
                      field.field_id(), docs_read, kept->total_doc_freq))));
    }
    if (auto r = detail::from_io(field_serializer->close_term()); !r) return r;
  }
  return detail::from_io(std::move(*field_serializer).close());
}

// Copies stored documents in new id order as raw bytes, without decoding their fields. An
// interleaved mapping draws from all stores in turn; a trivial one handles the stores one after
// another and can take some of them over whole.
Result<void> IndexMerger::write_storable_fields(formats::store::StoreWriter& store_writer,
                                                const SegmentDocIdMapping& mapping) const {
  ScopedTimer timer("write-storable-fields");
  KESTROW_LOG_DEBUG(kMergerLog, "write-storable-field");
  // Returns a pointer into the mapping, or null when all of the segment's documents are alive.
  auto alive_bits = [&](size_t ord) -> const kestrow_common::ReadOnlyBitSet* {
    const auto& alive = mapping.per_segment_alive()[ord];
    return alive ? &alive->bitset() : nullptr;
  };

  if (!mapping.is_trivial()) {
    KESTROW_LOG_DEBUG(kMergerLog, "non-trivial-doc-id-mapping");
    std::vector<formats::store::StoreReader> stores;
    std::vector<formats::store::RawDocIterator> iterators;
    // Reserving up front means that adding a store never relocates an earlier one from which an
    // iterator was already taken.
    stores.reserve(readers_.size());
    iterators.reserve(readers_.size());
    for (size_t ord = 0; ord < readers_.size(); ++ord) {
      auto store = readers_[ord].get_store_reader(50);
      if (!store) return std::unexpected(std::move(store.error()));
      stores.push_back(std::move(*store));
      iterators.push_back(stores.back().iter_raw(alive_bits(ord)));
    }
    for (const DocAddress& old : mapping.new_to_old()) {
      // Each segment's iterator only moves forward. This matches the mapping because the k-way
      // merge takes every segment's live documents in their old order, and the iterator skips the
      // same deleted ones.
      auto next = iterators[old.segment_ord].next();
      // An empty result means that the store ended before the mapping did. An error inside a
      // present result is a failed read, passed on below.
      if (!next) {
        return std::unexpected(KestrowError(DataCorruption::comment_only(
            "unexpected missing document in docstore on merge, doc address " +
            old.debug_string())));
      }
      if (!*next) return std::unexpected(std::move(next->error()));
      if (auto r = detail::from_io(store_writer.store_bytes((*next)->as_slice())); !r) return r;
    }
    return {};
  }

  KESTROW_LOG_DEBUG(kMergerLog, "trivial-doc-id-mapping");
  for (size_t ord = 0; ord < readers_.size(); ++ord) {
    if (auto r = check_cancelled(); !r) return r;
    const SegmentReader& reader = readers_[ord];
    auto store = reader.get_store_reader(1);
    if (!store) return std::unexpected(std::move(store.error()));
    size_t num_blocks = 0;
    // Counting stops at 7 blocks, as the test below only needs to know whether there are at least
    // 6; a store with 200 blocks is not walked to its end.
    for (auto checkpoints = store->block_checkpoints(); num_blocks < 7 && checkpoints.next();) {
      ++num_blocks;
    }
    // A store is appended whole only if it has no deletes, enough blocks and the writer's
    // compression. Deleted documents would otherwise come along and shift the ids, and blocks
    // compressed in another way could not be read with the merged store's decompressor. A store
    // with 5 blocks is rewritten document by document.
    const bool stackable = !reader.has_deletes() && num_blocks >= 6 &&
                           store->decompressor() == formats::store::compressors::decompressor_of(
                                                        store_writer.compressor());
    if (stackable) {
      if (auto r = detail::from_io(store_writer.append_store(*store)); !r) return r;
      continue;
    }
    formats::store::RawDocIterator docs = store->iter_raw(alive_bits(ord));
    while (auto next = docs.next()) {
      if (!*next) return std::unexpected(std::move(next->error()));
      if (auto r = detail::from_io(store_writer.store_bytes((*next)->as_slice())); !r) return r;
    }
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(kestrow_common::Write& out,
                                            SegmentDocIdMapping mapping) const {
  ScopedTimer timer("write-fast-fields");
  const auto required = extract_fast_field_required_columns(schema_);
  std::vector<const kestrow_columnar::ColumnarReader*> columnars;
  columnars.reserve(readers_.size());
  for (const SegmentReader& reader : readers_) {
    // Non-owning pointers in reader order; the row addresses built below use the same ordinals.
    columnars.push_back(reader.fast_fields().columnar().get());
  }
  auto order = [&]() -> kestrow_columnar::columnar::MergeRowOrder {
    // Stacking puts whole columns end to end, which fits only when no row is dropped. A
    // concatenation with deletes therefore takes the shuffled path too, although its segments keep
    // their order.
    if (mapping.kind() == DocIdMappingKind::Concatenated) {
      return kestrow_columnar::columnar::StackMergeOrder::stack(columnars);
    }
    kestrow_columnar::columnar::ShuffledMergeOrder shuffled;
    shuffled.new_row_id_to_old_row_id.reserve(mapping.new_to_old().size());
    for (const DocAddress& old : mapping.new_to_old()) {
      shuffled.new_row_id_to_old_row_id.push_back({old.segment_ord, old.doc_id});
    }
    // One entry per reader, with an empty one for a reader without deletes, so that positions keep
    // matching columnars.
    for (const auto& alive : mapping.per_segment_alive()) {
      if (alive) {
        shuffled.alive_bitsets.emplace_back(alive->bitset());
      } else {
        shuffled.alive_bitsets.emplace_back(std::nullopt);
      }
    }
    return shuffled;
  }();
  return detail::from_io(
      kestrow_columnar::columnar::merge_columnar(columnars, required, order, out));
}

}  // namespace kestrow::indexing::indexer
