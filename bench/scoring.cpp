// Scoring: top-10 and top-1000 searches of term, OR (2 and 4 terms) and AND queries over the KJV
// and linux-doc corpora, through the searcher and TopDocs (block-max pruning for terms and term
// disjunctions), beside the exhaustive evaluation of the same queries (every match scored and
// pushed) for comparison. Queries per second; the index is built once per corpus, as real segments
// of 20,000 documents, in memory.
#include <benchmark/benchmark.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/once_per_corpus.h"
#include "bench_corpus/query_generator.h"
#include "bench_corpus/reference_index.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/collector/top_n_computer.h"
#include "kestrow/search/query/boolean_query.h"
#include "kestrow/search/query/term_query.h"
#include "support/segment_writing.h"

namespace {

using namespace kestrow;
using search::query::BoxedQuery;
using search::query::Occur;

// Fixes the segment boundaries: a corpus of 45,000 documents becomes segments of 20,000, 20,000
// and 5,000.
constexpr size_t kSegmentDocs = 20'000;

// The state shared by the benchmarks of one corpus. Members are destroyed in reverse order, so dir
// outlives the index and the searcher that work on it. If error is not empty, searcher may be
// unset.
struct Bench {
  files::directory::RamDirectory dir;
  std::optional<handle::index::Index> index;
  std::optional<Searcher> searcher;
  // Per query kind name ("term", "or2", "or4", "and"): the queries.
  std::map<std::string, std::vector<BoxedQuery>> queries;
  std::string error;
};

// Turns a generated query into a term query or a flat boolean query with one clause per term.
BoxedQuery to_query(const bench_corpus::Query& q, documents::schema::Field body) {
  auto term = [&](const std::string& t) -> BoxedQuery {
    return std::make_unique<search::query::TermQuery>(
        documents::schema::Term::from_field_text(body, t),
        documents::schema::IndexRecordOption::WithFreqs);
  };
  if (q.kind == bench_corpus::QueryKind::Term) return term(q.terms.at(0));
  // Every kind other than And becomes a disjunction here, so the caller must leave phrases out.
  const Occur occur = q.kind == bench_corpus::QueryKind::And ? Occur::Must : Occur::Should;
  std::vector<search::query::BooleanQuery::Clause> clauses;
  for (const std::string& t : q.terms) clauses.emplace_back(occur, term(t));
  return std::make_unique<search::query::BooleanQuery>(std::move(clauses));
}

// Builds the index, opens a searcher on it and then draws the queries. Each failure returns early
// with its text in error, and the result is never null.
std::unique_ptr<Bench> build(const std::string& corpus_name) {
  auto out = std::make_unique<Bench>();
  auto corpus = bench_corpus::load_by_name(corpus_name);
  if (!corpus) {
    out->error = corpus.error();
    return out;
  }
  documents::schema::SchemaBuilder builder;
  documents::schema::TextOptions options;
  // Frequencies are needed for scoring. Positions are left out, as no phrase query is run here.
  options.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqs};
  const documents::schema::Field body = builder.add_text_field("body", options);
  auto index = kestrow::testing::create_index(out->dir, std::move(builder).build());
  if (!index) {
    out->error = index.error().to_string();
    return out;
  }
  out->index.emplace(std::move(*index));
  std::vector<segment::index::SegmentMeta> metas;
  for (size_t start = 0; start < corpus->documents.size(); start += kSegmentDocs) {
    kestrow::testing::SegmentContent content;
    // The last slice may be shorter than the others, so its end is limited to the corpus size.
    const size_t end = std::min(corpus->documents.size(), start + kSegmentDocs);
    for (size_t i = start; i < end; ++i) {
      content.docs.push_back(kestrow::testing::text_doc(body, corpus->documents[i]));
    }
    // Each slice is written as a segment of its own, and the metas are gathered so that a single
    // commit covers them all.
    auto meta = kestrow::testing::write_segment(*out->index, content);
    if (!meta) {
      out->error = meta.error().to_string();
      return out;
    }
    metas.push_back(std::move(*meta));
  }
  if (auto r = kestrow::testing::commit(*out->index, metas); !r) {
    out->error = r.error().to_string();
    return out;
  }
  auto reader = out->index->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
  if (!reader) {
    out->error = reader.error().to_string();
    return out;
  }
  out->searcher.emplace(reader->searcher());

  const bench_corpus::ReferenceIndex reference(*corpus);
  auto generated = bench_corpus::generate_queries(reference, {.per_kind = 100, .seed = 20240611});
  if (!generated) {
    out->error = generated.error();
    return out;
  }
  for (const bench_corpus::Query& q : *generated) {
    std::string kind;
    if (q.kind == bench_corpus::QueryKind::Term) kind = "term";
    if (q.kind == bench_corpus::QueryKind::And) kind = "and";
    // Disjunctions of other sizes, such as three terms, leave kind empty and are dropped, as are
    // phrases.
    if (q.kind == bench_corpus::QueryKind::Or && (q.terms.size() == 2 || q.terms.size() == 4)) {
      kind = "or" + std::to_string(q.terms.size());
    }
    if (!kind.empty()) out->queries[kind].push_back(to_query(q, body));
  }
  return out;
}

Bench& bench_for(const std::string& corpus) {
  return bench_corpus::once_per_corpus<Bench>(corpus, build);
}

// Every match of the query scored and pushed, segment by segment (no pruning).
size_t exhaustive_top(const Searcher& searcher, const search::query::Query& q, size_t k) {
  auto weight = q.weight(search::query::ScoringMode::enabled_from_searcher(searcher));
  size_t hits = 0;
  // Each segment gets its own computer and the results are not merged. With k = 10 and three
  // segments the sum can reach 30, so it is not the size of one top-10 list.
  for (const segment::index::SegmentReader& reader : searcher.segment_readers()) {
    search::collector::TopNComputer<formats::query::DocId> computer(k);
    (void)(*weight)->for_each(reader,
                              [&](formats::query::DocId d, float s) { computer.push(s, d); });
    hits += std::move(computer).into_sorted_vec().size();
  }
  return hits;
}

// Times one pass over all queries of a kind per iteration. Both variants use the same queries and
// the same k, which comes from the benchmark argument.
void run(benchmark::State& state, const std::string& corpus, const std::string& kind, bool pruned) {
  Bench& b = bench_for(corpus);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const auto& queries = b.queries[kind];
  const auto k = static_cast<size_t>(state.range(0));
  const TopDocs top = TopDocs::with_limit(k);
  size_t hits = 0;
  for (auto _ : state) {
    for (const BoxedQuery& q : queries) {
      if (pruned) {
        auto result = b.searcher->search(*q, top);
        hits += result ? result->size() : 0;
      } else {
        hits += exhaustive_top(*b.searcher, *q, k);
      }
    }
  }
  // The hits are summed only to keep the searches from being optimized away; they are not
  // reported.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.counters["queries"] = static_cast<double>(queries.size());
}

void register_all() {
  for (const char* corpus : {"kjv", "linux-doc"}) {
    for (const char* kind : {"term", "or2", "or4", "and"}) {
      // Registers the two variants of a kind next to each other, each with limits 10 and 1000.
      // That makes 2 * 4 * 2 * 2 = 32 runs, named like "Scoring/kjv/or2/top_docs/10".
      for (bool pruned : {true, false}) {
        const std::string name =
            std::string("Scoring/") + corpus + "/" + kind + (pruned ? "/top_docs" : "/exhaustive");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { run(s, corpus, kind, pruned); })
            ->Arg(10)
            ->Arg(1000)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// Exists for its initializer, which registers the benchmarks before they are looked up and run.
const int registered = (register_all(), 0);

}  // namespace
