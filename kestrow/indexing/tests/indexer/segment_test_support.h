// Test helpers for the segment writer and the merger: an index of a given schema and settings in
// a RamDirectory, segments written through the real SegmentWriter, and a full dump of what a
// segment reader sees (every term's postings with positions, token counts, field norms, stored
// documents, fast values) so that two segments can be compared as a whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/indexing/indexer/operation.h"
#include "kestrow/indexing/postings/indexing_context.h"
#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::testing {

using Bytes = std::vector<uint8_t>;

handle::index::Index make_index(const files::directory::RamDirectory& dir,
                                documents::schema::Schema schema,
                                segment::index::IndexSettings settings = {});

struct WrittenSegment {
  segment::index::SegmentMeta meta;  // with its max doc
  std::vector<indexing::indexer::Opstamp> opstamps;
};
// Documents through a SegmentWriter (with the term map of the given kind), opstamps 1, 2, ...
// unless given; failing the test on an error.
WrittenSegment write_documents(
    const handle::index::Index& index, const std::vector<documents::schema::KestrowDocument>& docs,
    std::vector<indexing::indexer::Opstamp> opstamps = {},
    indexing::postings::TermMapKind term_map = indexing::postings::TermMapKind::InlineKeys);
segment::index::SegmentReader open_reader(const handle::index::Index& index,
                                          const segment::index::SegmentMeta& meta);

struct Posting {
  uint32_t doc = 0;
  uint32_t term_freq = 0;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};
std::ostream& operator<<(std::ostream& os, const Posting& p);

struct TermDump {
  uint32_t doc_freq = 0;  // as the dictionary records it
  uint32_t postings_bytes = 0;
  uint32_t positions_bytes = 0;
  std::vector<Posting> postings;
  friend bool operator==(const TermDump&, const TermDump&) = default;
};
std::ostream& operator<<(std::ostream& os, const TermDump& t);

struct FieldDump {
  std::map<Bytes, TermDump> terms;  // by dictionary key
  uint64_t total_num_tokens = 0;
  friend bool operator==(const FieldDump&, const FieldDump&) = default;
};

struct SegmentDump {
  uint32_t max_doc = 0;
  std::map<uint32_t, FieldDump> fields;            // indexed fields with terms
  std::map<uint32_t, std::vector<uint8_t>> norms;  // per field with norms, one id per doc
  std::vector<documents::schema::KestrowDocument> stored;
  // Per requested column, per doc, its values as order-preserving u64.
  std::map<std::string, std::vector<std::vector<uint64_t>>> fast;
};
// Everything the reader gives for documents 0 .. max_doc - 1; fast values of the named columns.
SegmentDump dump_segment(const segment::index::SegmentReader& reader,
                         const std::vector<std::string>& fast_columns = {});
// The postings of one dictionary key of a field (empty when the key is absent).
std::vector<Posting> postings_of(const segment::index::SegmentReader& reader,
                                 documents::schema::Field field, const Bytes& key);
Bytes key_of(std::string_view text);
// Marks the documents deleted in a ".del" file of the segment; the meta with those deletes.
segment::index::SegmentMeta delete_documents(const handle::index::Index& index,
                                             const segment::index::SegmentMeta& meta,
                                             const std::vector<uint32_t>& docs, uint64_t opstamp);
// The document ranges of a store's blocks.
std::vector<std::pair<uint32_t, uint32_t>> store_blocks(
    const segment::index::SegmentReader& reader);
// The dictionary key of a term (its bytes after field and type code).
Bytes key_of(const documents::schema::Term& term);

// Text with positions and norms, text with frequencies only, an indexed u64 with norms, a fast
// u64 sort key, a fast i64 and a JSON field with positions and fast paths; all stored.
struct MergeFields {
  std::optional<documents::schema::Schema> schema_slot;
  const documents::schema::Schema& schema() const { return *schema_slot; }
  documents::schema::Field body, tag, page, key, rank, attrs;
};
MergeFields merge_schema();
// The fast columns of merge_schema() documents.
extern const std::vector<std::string> kFastColumns;

// Random documents of merge_schema() over a small vocabulary, so that common terms fill whole
// postings blocks.
class Corpus {
 public:
  explicit Corpus(const MergeFields& f, uint32_t seed) : f_(f), rng_(seed) {}
  documents::schema::KestrowDocument next(uint64_t key);
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  const MergeFields& f_;
  std::mt19937 rng_;
};

}  // namespace kestrow::testing
