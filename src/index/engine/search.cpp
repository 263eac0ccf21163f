/*
 * Answers a lecture query in two stages: search_hybrid checks the query and gets an opened index,
 * then search_in collects scored documents and turns them into hits. search_in also takes an index
 * its caller opened, so it trims and tests the query itself. An error at either stage returns as
 * text, with no partial hits.
 */
#include "index/engine/search.h"

#include "index/engine/kept_index.h"
#include "index/engine/open_index.h"
#include "index/index_paths.h"
#include "index/library_sessions.h"
#include "index/query_limits.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

std::expected<std::vector<ChunkHit>, std::string> search_hybrid(
    KeptIndexes& kept, const QueryRunner& run_query, std::string_view query,
    const std::optional<std::string>& course, std::optional<uint64_t> top_k,
    const std::optional<std::vector<std::string>>& include, IndexAccess access) {
  query = marrowby_json::utf8::trim(query);
  if (query.empty()) return std::vector<ChunkHit>{};
  if (auto refused = query_too_long(query)) return std::unexpected(std::move(*refused));
  // Needed only for its error: the folder test below answers yes or no and cannot say why a path
  // is unknown.
  auto engine = engine_dir();
  if (!engine) return std::unexpected(engine.error());
  if (!engine_folder_exists()) {
    kept.release();
    return std::unexpected(std::string(kIndexNotBuiltText));
  }
  auto index = kept.searchable_index(access);
  if (!index) return std::unexpected(std::move(index.error()));
  return search_in(run_query, **index, query, course, top_k, include);
}

std::expected<std::vector<ChunkHit>, std::string> search_in(
    const QueryRunner& run_query, const SearchableIndex& index, std::string_view query,
    const std::optional<std::string>& course, std::optional<uint64_t> top_k,
    const std::optional<std::vector<std::string>>& include, GoneSessions gone) {
  query = marrowby_json::utf8::trim(query);
  if (query.empty()) return std::vector<ChunkHit>{};
  const HitFilter filter = HitFilter::from_request(course, top_k, include);
  std::optional<SessionFolders> folders;
  HitCheck present;
  if (gone == GoneSessions::Looked) {
    folders.emplace();
    // Refers to folders, which is declared outside the loop, so one SessionFolders serves every
    // round.
    present = [&folders](const ChunkHit& hit) {
      return folders->exists(hit.course, hit.session_id);
    };
  }
  size_t count = filter.collect_count();
  for (;;) {
    auto collected = run_query(index, query, filter, count);
    if (!collected) return std::unexpected(collected.error());
    auto selected =
        select_hits(filter, index.opened.fields, collected->hits, collected->fetch, present);
    if (!selected) return std::unexpected(std::move(selected.error()));
    // Fewer documents than asked for: the query holds no more.
    if (!selected->ran_out || collected->hits.size() < count) return std::move(selected->hits);
    // The next round starts again from the best document. With a limit of 20, 40 are collected
    // first; if 25 are of gone sessions and 15 become hits, 80 are asked for next.
    count *= 2;
  }
}

}  // namespace marrowby_lib::index
