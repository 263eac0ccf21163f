// Kestrow in the comparison: one text field indexed by the "default" pipeline with frequencies and
// positions and stored, beside a u64 fast field holding the corpus ordinal (with several indexing
// threads the documents' ids within the index follow no corpus order). Queries are built as the
// engine's own query objects (term, boolean OR/AND, phrase) and ranked by BM25 with k1 1.2, b 0.75.
#include <fmt/format.h>

#include <optional>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/files/version.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/boolean_query.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/term_query.h"
#include "search_vs_peers/engines.h"

namespace search_vs_peers {

namespace {

using bench_corpus::Query;
using bench_corpus::QueryKind;
namespace ks = kestrow::documents::schema;
namespace kq = kestrow::search::query;

// Per indexing thread: large enough that a corpus of a few hundred thousand lines makes few
// segments.
constexpr size_t kMemoryPerThread = 400'000'000;
// The schema in build() and the per-segment column lookup after the commit share this name, so the
// two cannot drift apart.
constexpr const char* kOrdinalColumn = "ord";

std::string error_text(const kestrow::KestrowError& e) { return "kestrow: " + e.to_string(); }

// build() must succeed before search() can answer: it sets body_, searcher_ and ordinals_, and
// search() reads all three, body_ through to_kestrow(). Hits leave here numbered by corpus
// ordinal, not by the index's own segment and document ids, so that they can be compared with
// those of other engines.
class KestrowEngine final : public Engine {
 public:
  explicit KestrowEngine(size_t threads) : threads_(threads) {}

  std::string name() const override {
    const auto& v = kestrow::version();
    std::string name = fmt::format("Kestrow {}.{}.{}", v.major, v.minor, v.patch);
    if (threads_ > 1) name += fmt::format(" ({} threads)", threads_);
    return name;
  }
  bench_corpus::Positions positions() const override { return bench_corpus::Positions::WithGaps; }
  // Lengths are kept as one-byte field norms.
  bench_corpus::Lengths lengths() const override { return bench_corpus::Lengths::FieldNorm; }

  // Runs in a fixed order: schema, folder, index, documents, commit, reader, ordinal columns. The
  // first step to fail returns its error text and skips the rest.
  std::expected<void, std::string> build(const bench_corpus::Corpus& corpus,
                                         const std::filesystem::path& dir) override {
    ks::SchemaBuilder builder;
    ks::TextOptions body_options;
    // Phrase queries need the positions and BM25 the frequencies, so a lesser record option would
    // break the phrase kinds.
    body_options.indexing =
        ks::TextFieldIndexing{.record = ks::IndexRecordOption::WithFreqsAndPositions};
    body_ = builder.add_text_field("body", body_options | ks::STORED);
    const ks::Field ord = builder.add_field(
        ks::FieldEntry::new_u64(kOrdinalColumn, ks::NumericOptions{.fast = true}));
    auto directory = kestrow::files::directory::MmapDirectory::open(dir);
    if (!directory) return std::unexpected("kestrow: cannot open the index folder");
    // With one indexing thread the store compresses its blocks on that thread too, so the row
    // runs one thread of work (fed by the caller), as the peers do.
    kestrow::segment::index::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = threads_ > 1;
    auto index = kestrow::handle::index::IndexBuilder()
                     .schema(std::move(builder).build())
                     .settings(std::move(settings))
                     .create(std::make_unique<kestrow::files::directory::MmapDirectory>(
                         std::move(*directory)));
    if (!index) return std::unexpected(error_text(index.error()));
    {
      // The budget grows with the thread count: one thread gets 400,000,000 in total, three get
      // 1,200,000,000, so each thread's share stays the same. The writer lives in this block only,
      // so it is gone before the reader is opened and before the index is moved into index_.
      auto writer = index->writer(threads_, threads_ * kMemoryPerThread);
      if (!writer) return std::unexpected(error_text(writer.error()));
      for (size_t i = 0; i < corpus.documents.size(); ++i) {
        ks::KestrowDocument doc;
        doc.add_text(body_, corpus.documents[i]);
        // The loop index is the ordinal, counted from 0; search() returns this same number in its
        // hits.
        doc.add_u64(ord, i);
        if (auto added = writer->add_document(std::move(doc)); !added)
          return std::unexpected(error_text(added.error()));
      }
      if (auto committed = writer->commit(); !committed)
        return std::unexpected(error_text(committed.error()));
    }
    auto reader = index->reader();
    if (!reader) return std::unexpected(error_text(reader.error()));
    searcher_.emplace(reader->searcher());
    ordinals_.clear();
    // One column is kept per segment, in the order of segment_readers(), because search() uses a
    // hit's segment_ord as the index into ordinals_. Skipping or reordering a segment here would
    // give hits the wrong ordinals.
    for (const auto& segment : searcher_->segment_readers()) {
      auto column = segment.fast_fields().column_opt<uint64_t>(kOrdinalColumn);
      if (!column) return std::unexpected(error_text(column.error()));
      if (!*column) return std::unexpected("kestrow: a segment lacks the ordinal column");
      ordinals_.push_back(std::move(**column));
    }
    index_.emplace(std::move(*index));
    return {};
  }

  std::expected<void, std::string> search(const Query& query, size_t k,
                                          std::vector<Hit>& hits) override {
    hits.clear();
    if (!searcher_) return std::unexpected("kestrow: no index built");
    // No terms means no hits and no error; it also keeps to_kestrow() from calling front() on an
    // empty vector.
    if (query.terms.empty()) return {};
    const auto q = to_kestrow(query);
    auto found = searcher_->search(*q, kestrow::search::collector::TopDocs::with_limit(k));
    if (!found) return std::unexpected(error_text(found.error()));
    for (const auto& [score, address] : *found) {
      // A doc_id counts within its own segment, so both halves of the address are needed: a hit at
      // segment 1, document 5 reads the value of document 5 in ordinals_[1].
      const auto ordinal = ordinals_[address.segment_ord].first(address.doc_id);
      if (!ordinal) return std::unexpected("kestrow: a hit without its ordinal");
      hits.push_back({static_cast<uint32_t>(*ordinal), score});
    }
    return {};
  }

 private:
  kq::BoxedQuery term_query(const std::string& text) const {
    return std::make_unique<kq::TermQuery>(ks::Term::from_field_text(body_, text),
                                           ks::IndexRecordOption::WithFreqs);
  }

  kq::BoxedQuery to_kestrow(const Query& q) const {
    const auto& t = q.terms;
    switch (q.kind) {
      case QueryKind::Term:
        return term_query(t.front());
      case QueryKind::Or:
      case QueryKind::Or3:
      case QueryKind::And:
      case QueryKind::And3: {
        // Should lets a document match on some of the terms, Must demands all of them; one clause
        // is made per term.
        const auto occur =
            bench_corpus::is_disjunction(q.kind) ? kq::Occur::Should : kq::Occur::Must;
        std::vector<kq::BooleanQuery::Clause> clauses;
        for (const auto& term : t) clauses.emplace_back(occur, term_query(term));
        return std::make_unique<kq::BooleanQuery>(std::move(clauses));
      }
      case QueryKind::Phrase2:
      case QueryKind::Phrase3: {
        kq::PhraseTerms terms;
        // Term i is placed at position i, so a three-term phrase asks for offsets 0, 1 and 2, that
        // is, adjacent words in this order.
        for (size_t i = 0; i < t.size(); ++i)
          terms.emplace_back(i, ks::Term::from_field_text(body_, t[i]));
        return std::make_unique<kq::PhraseQuery>(std::move(terms));
      }
    }
    // Reached only by a kind that no case names; it is then asked as its first term alone.
    return term_query(t.front());
  }

  size_t threads_;
  ks::Field body_{};
  std::optional<kestrow::handle::index::Index> index_;
  std::optional<kestrow::search::core::Searcher> searcher_;
  std::vector<kestrow_columnar::Column<uint64_t>> ordinals_;
};

}  // namespace

std::unique_ptr<Engine> make_kestrow_engine(size_t threads) {
  return std::make_unique<KestrowEngine>(threads);
}

}  // namespace search_vs_peers
