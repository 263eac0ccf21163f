#pragma once
// The lecture search index's answer to the two search tools. `bm25_hits` runs an index search (the
// server's own is `lecture_index_search`'s, the desktop program's lecture search inside the server)
// and maps its hits; when the index cannot answer (not built, unreadable) it gives nothing and the
// tools scan the library files instead.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chunk_hit.h"
#include "mcp/tool.h"

namespace marrowby_lib::index {
class LibraryIndexState;
}  // namespace marrowby_lib::index

namespace marrowby_mcp {

using IndexSearch =
    std::function<std::expected<std::vector<marrowby_lib::index::ChunkHit>, std::string>(
        std::string_view query, const std::optional<std::string>& course, uint64_t top_k,
        const std::vector<std::string>& include)>;

// The desktop program's lecture search over the same index folder, through the read-only handle of
// `state` (which outlives the search): an engine folder without an index stays as it is, and an
// index without a manifest of this version's rebuild (one built before words of every length were
// kept whole, say) does not answer, so the tools scan instead. The server's main makes the one
// state of the process and hands this search to the loop.
IndexSearch lecture_index_search(const marrowby_lib::index::LibraryIndexState& state);

// The tool's form of one hit: "course", "doc_id", "page", "score", "session_id", "source", "text",
// "timestamp_ms"; absent values null; the 32-bit score widened to a 64-bit number (1.1f shows as
// 1.100000023841858), null when not finite.
Json index_hit(const marrowby_lib::index::ChunkHit& hit);
// The transcript tool's form of one hit: index_hit's "course", "score", "session_id", "text" and
// "timestamp_ms" alone.
Json transcript_hit(const marrowby_lib::index::ChunkHit& hit);

using HitForm = Json (*)(const marrowby_lib::index::ChunkHit&);

// The hits `search` gives for the query, in its order and in `form`, or nothing when it cannot answer (its error
// text is dropped) or there is no search (none given: the tools scan the files).
std::optional<std::vector<Json>> bm25_hits(const IndexSearch& search, std::string_view query,
                                           const std::optional<std::string>& course, uint64_t top_k,
                                           const std::vector<std::string>& sources,
                                           HitForm form = index_hit);

}  // namespace marrowby_mcp
