/*
 * Turns a request's course, count and source list into a filter, and scored documents into hits.
 * The filter works twice: as terms that narrow the query, then against the stored fields of each
 * fetched document. The walk over the collected documents relies on their order, best first, and
 * does not sort. It also reports whether a longer collection could add hits, which the search uses
 * to decide on another round.
 */
#include "index/engine/search_filter.h"

#include <algorithm>

namespace marrowby_lib::index {

namespace {

using kestrow::documents::schema::Field;
using kestrow::documents::schema::KestrowDocument;

std::string text_of(const KestrowDocument& doc, Field field) {
  const auto* value = doc.get_first(field);
  const std::string* text = value != nullptr ? value->as_str() : nullptr;
  return text != nullptr ? *text : std::string();
}

// A stored unsigned value other than 0.
std::optional<uint64_t> present_u64(const KestrowDocument& doc, Field field) {
  const auto* value = doc.get_first(field);
  const uint64_t* n = value != nullptr ? value->as_u64() : nullptr;
  // Zero stands for absent, so a chunk stored with a time of 0 ms comes out with no time.
  if (n == nullptr || *n == 0) return std::nullopt;
  return *n;
}

}  // namespace

size_t search_limit(std::optional<uint64_t> top_k) {
  // Clamped while still 64 bits wide, so a huge request becomes 200 before the cast and cannot
  // wrap to a small size_t.
  return static_cast<size_t>(std::clamp<uint64_t>(top_k.value_or(kDefaultTopK), 1, kMaxTopK));
}

HitFilter HitFilter::from_request(const std::optional<std::string>& course,
                                  std::optional<uint64_t> top_k,
                                  const std::optional<std::vector<std::string>>& include) {
  HitFilter filter{.course = course, .limit = search_limit(top_k)};
  if (include) {
    // A list that is present but empty, or holds no known name, leaves every source refused; only
    // an absent list keeps the defaults.
    filter.allowed.fill(false);
    for (const std::string& name : *include) {
      if (auto source = source_from_name(name)) filter.allowed[static_cast<size_t>(*source)] = true;
    }
  }
  return filter;
}

bool HitFilter::accepts(const ChunkHit& hit) const {
  if (course && hit.course != *course) return false;
  return allowed[static_cast<size_t>(hit.source)];
}

TermGroups HitFilter::term_groups(const IndexFields& fields) const {
  using kestrow::documents::schema::Term;
  TermGroups groups;
  if (course) groups.push_back({Term::from_field_text(fields.course, *course)});
  if (std::find(allowed.begin(), allowed.end(), false) != allowed.end()) {
    // One group holds all the allowed sources, as a document needs just one of them. With none
    // allowed the group stays empty, which no document can satisfy; leaving it out would mean no
    // source filter.
    std::vector<Term>& sources = groups.emplace_back();
    for (size_t k = 0; k < allowed.size(); ++k) {
      if (allowed[k]) {
        sources.push_back(
            Term::from_field_text(fields.source, source_name(static_cast<ChunkSource>(k))));
      }
    }
  }
  return groups;
}

std::optional<ChunkHit> hit_from_document(const KestrowDocument& doc, const IndexFields& fields,
                                          float score) {
  auto source = source_from_name(text_of(doc, fields.source));
  if (!source) return std::nullopt;
  ChunkHit hit{
      .source = *source,
      .course = text_of(doc, fields.course),
      .session_id = text_of(doc, fields.session_id),
      .doc_id = std::nullopt,
      .page = present_u64(doc, fields.page),
      .timestamp_ms = present_u64(doc, fields.timestamp_ms),
      .text = text_of(doc, fields.text),
      .score = score,
  };
  if (std::string doc_id = text_of(doc, fields.doc_id); !doc_id.empty()) {
    hit.doc_id = std::move(doc_id);
  }
  return hit;
}

std::expected<SelectedHits, std::string> select_hits(const HitFilter& filter,
                                                     const IndexFields& fields,
                                                     std::span<const ScoredDoc> collected,
                                                     const DocFetcher& fetch,
                                                     const HitCheck& still_there) {
  SelectedHits selected;
  selected.hits.reserve(filter.limit);
  size_t looked_at = 0;
  for (const ScoredDoc& scored : collected) {
    // Tested before the fetch, so no document is read once enough are found; ran_out stays false
    // on this return.
    if (selected.hits.size() >= filter.limit || looked_at >= filter.collect_count()) {
      return selected;
    }
    auto doc = fetch(scored.address);
    if (!doc) return std::unexpected(doc.error().to_string());
    auto hit = hit_from_document(*doc, fields, scored.score);
    if (hit && still_there && !still_there(*hit)) continue;
    // Reached by documents that are not chunks or fail the filter too: they use up a place, while
    // hits of gone sessions were passed over above.
    ++looked_at;
    if (!hit || !filter.accepts(*hit)) continue;
    selected.hits.push_back(std::move(*hit));
  }
  // With a limit of 20, 40 documents of which 25 are gone leave 15 looked at, so this is true; 40
  // looked at with 12 hits give false.
  selected.ran_out = selected.hits.size() < filter.limit && looked_at < filter.collect_count();
  return selected;
}

}  // namespace marrowby_lib::index
