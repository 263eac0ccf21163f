#pragma once
// What narrows a lecture search and what it keeps of the documents the query collected: the hit
// count (default 20, 0 taken as 1, at most 200), the course filter (byte for byte), the allowed
// sources (exact names; no list means all four) and the conversion of stored fields into hits.
// The course and source filters are terms of the query (`term_groups`), so the query collects the
// best 2 × limit documents among those the filters let through; they are walked in score order
// until `limit` hits pass, which skips only documents whose stored fields are not a chunk's.
// Documents of sessions that are gone from the library take no place among those 2 × limit: the
// walk passes over them, and the search collects further when they filled part of it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/chunk_hit.h"
#include "index/engine/filtered_query.h"
#include "index/engine/lecture_schema.h"
#include "kestrow/documents/schema/document.h"
#include "kestrow/files/doc_address.h"
#include "kestrow/files/error.h"

namespace marrowby_lib::index {

inline constexpr uint64_t kDefaultTopK = 20;
inline constexpr uint64_t kMaxTopK = 200;

// The wanted hit count: default 20, 0 counts as 1, above 200 as 200.
size_t search_limit(std::optional<uint64_t> top_k);

struct HitFilter {
  std::optional<std::string> course;
  std::array<bool, 4> allowed{true, true, true, true};  // by ChunkSource
  size_t limit = kDefaultTopK;

  // A source is allowed when `include` is absent or holds its exact name; other strings do nothing.
  static HitFilter from_request(const std::optional<std::string>& course,
                                std::optional<uint64_t> top_k,
                                const std::optional<std::vector<std::string>>& include);

  // How many documents of present sessions are looked at: what the query collects at first.
  size_t collect_count() const { return 2 * limit; }
  bool accepts(const ChunkHit& hit) const;
  // The filter as groups of indexed terms that a document must each hold one of: the course's
  // term, and the allowed sources' terms unless all four are allowed. None when nothing narrows.
  TermGroups term_groups(const IndexFields& fields) const;
};

// The hit of one stored document: texts read as "" when missing or not text, page and time as
// absent when missing, 0 or not unsigned, doc_id absent when "". None when the stored source is
// not exactly one of the four names.
std::optional<ChunkHit> hit_from_document(const kestrow::documents::schema::KestrowDocument& doc,
                                          const IndexFields& fields, float score);

struct ScoredDoc {
  float score = 0;
  kestrow::DocAddress address;
};

using DocFetcher = std::function<kestrow::Result<kestrow::documents::schema::KestrowDocument>(
    kestrow::DocAddress)>;

// Whether a hit that passed the filter is still one to show (its session folder exists, say).
using HitCheck = std::function<bool(const ChunkHit&)>;

struct SelectedHits {
  std::vector<ChunkHit> hits;
  // The walk came to the end of the collected documents with fewer than `filter.limit` hits and
  // fewer than `filter.collect_count()` documents looked at: a longer collection may add hits.
  bool ran_out = false;
};

// Walks the collected documents in their order, fetching each, until `filter.limit` hits passed
// the filter and `still_there` (when given), or `filter.collect_count()` documents were looked at.
// A hit that `still_there` turns away is passed over without being counted among those. A fetch
// error ends the walk with the engine's text (no partial result).
std::expected<SelectedHits, std::string> select_hits(const HitFilter& filter,
                                                     const IndexFields& fields,
                                                     std::span<const ScoredDoc> collected,
                                                     const DocFetcher& fetch,
                                                     const HitCheck& still_there = {});

}  // namespace marrowby_lib::index
