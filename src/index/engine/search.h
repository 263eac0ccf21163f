#pragma once
// The lecture search: one full-text query over the index, scored with BM25, narrowed by course and
// source inside the query. It only reads; in the desktop program, opening may create an empty index
// when the engine folder holds none. Each search reads the last committed state: the index and its
// searcher are kept between searches while the engine folder holds what they were opened from,
// and opened again when it changed (kept_index.h).
//
// Running the query itself (the query parser with `text` as the only default field and
// conjunction off, the filter's terms, top-N collection over the searcher) is the engine's part,
// behind `QueryRunner`.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chunk_hit.h"
#include "index/engine/kept_index.h"
#include "index/engine/search_filter.h"
#include "index/lecture_index.h"

namespace marrowby_lib::index {

struct CollectedDocs {
  std::vector<ScoredDoc> hits;  // best first
  DocFetcher fetch;             // keeps the searcher it reads from
};

// Collects the best `count` documents for the (trimmed, non-empty) query among those the filter's
// terms let through. Errors carry the step that failed: "parse query: " or "search: " + the
// parser's or engine's text.
using QueryRunner = std::function<std::expected<CollectedDocs, std::string>(
    const SearchableIndex& index, std::string_view query, const HitFilter& filter, size_t count)>;

// A query of white space only gives no hits without touching the index, and one beyond the length
// limits (query_limits.h) is refused before it. Hits of sessions whose folder is gone from the
// library (library_sessions.h) are never shown and take no hit's place: the query collects
// `filter.collect_count()` documents, and collects again, more each time, while documents of gone
// sessions kept the walk from its limit and the query may hold more. So the hits are those the
// same index would give without the gone sessions' documents (in their order; the scores still
// count those documents until the next rebuild). Errors: the length limit's text, "no home
// directory", kIndexNotBuiltText when the engine folder is missing or reached through a link, the
// text of the opening (KeptIndexes::searchable_index), the runner's text, a stored document's
// engine text. The index searched is the one `kept` holds, or one opened afresh and kept there.
std::expected<std::vector<ChunkHit>, std::string> search_hybrid(
    KeptIndexes& kept, const QueryRunner& run_query, std::string_view query,
    const std::optional<std::string>& course, std::optional<uint64_t> top_k,
    const std::optional<std::vector<std::string>>& include,
    IndexAccess access = IndexAccess::MayCreate);

// Whether a search looks for each hit's session folder (`Looked`), or the index searched holds
// none of a session gone already (`LeftOut`: the live index's view, whose lag left them out).
enum class GoneSessions { Looked, LeftOut };

// The same search over an index already opened (the live index's view, say): the query trimmed,
// hits of gone sessions passed over as above. Errors: the runner's text, a stored document's
// engine text.
std::expected<std::vector<ChunkHit>, std::string> search_in(
    const QueryRunner& run_query, const SearchableIndex& index, std::string_view query,
    const std::optional<std::string>& course, std::optional<uint64_t> top_k,
    const std::optional<std::vector<std::string>>& include,
    GoneSessions gone = GoneSessions::Looked);

}  // namespace marrowby_lib::index
