#include "index/engine/engine_seams.h"

#include <memory>
#include <optional>
#include <utility>

#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/term_query.h"

namespace marrowby_lib::index {

namespace {

// Deletes the engine files that meta.json does not use: those of a writer that ended without a
// commit, or of a merge that failed. Only while no other writer can be adding files (the writer
// lock is taken, without waiting) and with the committed segments held, so that nothing the index
// uses can go; when either cannot be had, nothing is deleted.
void remove_unused_files(const kestrow::segment::index::IndexCore& index) {
  auto lock = index.acquire_writer_lock();
  if (!lock) return;
  const auto committed = index.searchable_segment_metas();
  if (!committed) return;
  (void)kestrow::indexing::indexer::garbage_collect_files(index);
}

// The engine's index writer behind the rebuild's narrow seam. Dropping it without a commit leaves
// the index as it was: what the writer wrote is removed once it has ended.
class EngineChunkWriter final : public ChunkWriter {
 public:
  EngineChunkWriter(kestrow::indexing::indexer::IndexWriter writer, IndexFields fields)
      : index_(writer.index()), writer_(std::move(writer)), fields_(fields) {}
  EngineChunkWriter(const EngineChunkWriter&) = delete;
  EngineChunkWriter& operator=(const EngineChunkWriter&) = delete;
  ~EngineChunkWriter() override {
    writer_.reset();
    remove_unused_files(index_);
  }

  kestrow::Result<void> add(const Chunk& chunk) override {
    auto added = writer_->add_document(to_document(chunk, fields_));
    if (!added) return std::unexpected(added.error());
    return {};
  }
  kestrow::Result<void> delete_all_documents() override {
    writer_->delete_all_documents();
    return {};
  }
  kestrow::Result<void> delete_session(const std::string& session_id) override {
    const kestrow::search::query::TermQuery query(
        kestrow::documents::schema::Term::from_field_text(fields_.session_id, session_id),
        kestrow::documents::schema::IndexRecordOption::Basic);
    auto weight =
        query.weight(kestrow::search::query::ScoringMode::disabled_from_schema(index_.schema()));
    if (!weight) return std::unexpected(weight.error());
    writer_->delete_documents(std::move(*weight));
    return {};
  }
  kestrow::Result<void> commit() override {
    auto committed = writer_->commit();
    if (!committed) return std::unexpected(committed.error());
    // A rebuild commits once and is done: let the merges that commit started finish, so searches
    // open a few large segments instead of one per indexing round.
    std::move(*writer_).wait_merging_threads();
    return {};
  }

 private:
  kestrow::segment::index::IndexCore index_;
  std::optional<kestrow::indexing::indexer::IndexWriter> writer_;
  IndexFields fields_;
};

}  // namespace

WriterFactory engine_writer_factory() {
  return [](const OpenedIndex& opened,
            WriterBudget budget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
    auto writer = opened.index.writer(budget.threads, budget.threads * budget.bytes_per_thread);
    if (!writer) return std::unexpected(writer.error());
    return std::make_unique<EngineChunkWriter>(std::move(*writer), opened.fields);
  };
}

QueryRunner engine_query_runner() {
  return [](const SearchableIndex& searchable, std::string_view query, const HitFilter& filter,
            size_t count) -> std::expected<CollectedDocs, std::string> {
    const OpenedIndex& opened = searchable.opened;
    const kestrow::search::core::Searcher& searcher = searchable.searcher;
    const auto parser = kestrow::search::query::query_parser::QueryParser::for_index(
        opened.index, {opened.fields.text});
    auto parsed = parser.parse_query(query);
    if (!parsed) return std::unexpected("parse query: " + parsed.error().to_string());
    kestrow::search::query::BoxedQuery narrowed = std::move(*parsed);
    if (TermGroups groups = filter.term_groups(opened.fields); !groups.empty()) {
      narrowed = std::make_unique<FilteredQuery>(std::move(narrowed), std::move(groups));
    }

    auto top = searcher.search(
        *narrowed, kestrow::search::collector::TopDocs::with_limit(count).with_exact_threshold());
    if (!top) return std::unexpected("search: " + top.error().to_string());

    CollectedDocs collected;
    collected.hits.reserve(top->size());
    for (const auto& [score, address] : *top)
      collected.hits.push_back(ScoredDoc{.score = score, .address = address});
    collected.fetch = [searcher](kestrow::DocAddress address) { return searcher.doc(address); };
    return collected;
  };
}

}  // namespace marrowby_lib::index
