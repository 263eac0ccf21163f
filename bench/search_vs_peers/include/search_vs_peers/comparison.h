#pragma once
// The comparison's measurements, per corpus and engine: timed index builds (documents per second,
// bytes on disk once the index is settled) and, per query kind, one warm-up pass over the kind's
// queries and one timed pass whose answers are all checked (p50 and p99 latency of single
// queries). Builds of several engines done in turn, round after round, give same-round pairs whose
// rate ratios are summarized.
//
// A corpus is loaded on first use, with its reference index and its fixed-seed query set; an engine
// keeps its index open between the build and the queries. Indexes live in folders below the work
// folder, one per corpus and engine, replaced when built again. Runs on the calling thread.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/query.h"
#include "bench_corpus/query_generator.h"
#include "bench_corpus/reference_index.h"
#include "search_vs_peers/engines.h"

namespace search_vs_peers {

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

// Nearest-rank percentiles of single-query times in microseconds (not empty).
Latency summarize(std::vector<double> micros);

// The median (of an even count, the mean of the middle two; not empty).
double median(std::vector<double> values);

struct EngineRun {
  std::string corpus;
  std::string engine_id;  // the factory's id: "kestrow", "fts5", ...
  std::string engine;     // the engine's name with its version
  size_t documents = 0;
  std::vector<double> index_seconds;  // every timed build in order; empty when none was timed
  // The processor time of every thread of the process during each timed build, in the same order:
  // the work itself, which moves far less than wall time on a machine others share.
  std::vector<double> index_cpu_seconds;
  // The machine's one-minute load average as each timed build began, in the same order.
  std::vector<double> index_loads;
  // The process's peak resident memory during each timed build and its resident memory as the
  // build began, in MB (empty where the system cannot reset the peak).
  std::vector<double> index_peak_rss_mb;
  std::vector<double> index_start_rss_mb;
  uint64_t index_bytes = 0;           // of the last build, settled
  std::array<std::optional<Latency>, bench_corpus::kAllKinds.size()> latency;  // by kind
  size_t term_queries = 0;  // single-term answers held against the exact BM25 top k
  size_t term_agreed = 0;
  size_t probed = 0;                  // probe terms asked
  std::vector<std::string> failures;  // failed builds, searches and checks, in words
};

struct ComparisonOptions {
  std::filesystem::path work_dir;
  bench_corpus::QuerySetOptions queries;
  size_t top_k = 20;
  // Timed builds of each engine per corpus, done in turn with the other engines' (main's order).
  size_t index_rounds = 1;
  // The engine whose documents per second the others' are set against, round by round.
  std::string rate_reference = "fts5";
  // The one-thread engine whose runs with more threads ("kestrow2", "kestrow3") are set against
  // it, round by round: documents per second and processor time per document.
  std::string thread_reference = "kestrow";
  bool progress = false;  // a line on standard error per step
};

class Comparison {
 public:
  using Loader = std::function<std::expected<bench_corpus::Corpus, std::string>()>;

  Comparison(ComparisonOptions options, std::vector<EngineFactory> engines);
  ~Comparison();

  void add_corpus(std::string name, Loader loader);

  // Builds the engine's index of the corpus (replacing an earlier one), settles it and measures
  // its size; the build's seconds, which are added to the run's.
  std::expected<double, std::string> index(const std::string& corpus, const std::string& engine);

  // Runs the kind's queries (building the index first, untimed, when there is none); the seconds of
  // the timed pass. Fails when a search or a check failed (the run's failures say which).
  std::expected<double, std::string> query(const std::string& corpus, const std::string& engine,
                                           bench_corpus::QueryKind kind);

  // Asks every probe term of the corpus (checks.h) alone, untimed, on the engine's last build
  // (building it first, untimed, when there is none), and checks each answer as a query's; the
  // seconds it took. Fails when a search or a check failed (the run's failures say which).
  std::expected<double, std::string> probe(const std::string& corpus, const std::string& engine);

  // Every corpus and engine that ran, in the order corpora were added and engines listed.
  std::vector<EngineRun> runs() const;

  const ComparisonOptions& options() const { return options_; }

 private:
  struct Prepared;
  struct Built;

  std::expected<Prepared*, std::string> prepared(const std::string& corpus);
  std::expected<Built*, std::string> built(const std::string& corpus, const std::string& engine,
                                           bool timed);
  void note(const std::string& line) const;

  ComparisonOptions options_;
  std::vector<EngineFactory> engines_;
  std::vector<std::pair<std::string, Loader>> corpora_;
  std::map<std::string, std::unique_ptr<Prepared>> prepared_;
  std::map<std::string, std::string> unavailable_;  // corpora that failed to load, with the reason
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Built>> built_;
};

}  // namespace search_vs_peers
