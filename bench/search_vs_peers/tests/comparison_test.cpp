#include "search_vs_peers/comparison.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fixture_corpus.h"
#include "search_vs_peers/table.h"
#include "testing/fixtures.h"

namespace search_vs_peers {
namespace {

using bench_corpus::QueryKind;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(Summarize, NearestRankPercentiles) {
  struct Case {
    std::vector<double> us;
    double p50, p99;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  const std::vector<Case> cases = {
      {{7}, 7, 7},
      {{2, 1}, 1, 2},
      {{3, 1, 2}, 2, 3},
      {hundred, 50, 99},
  };
  for (const auto& c : cases) {
    const Latency l = summarize(c.us);
    EXPECT_EQ(l.p50_us, c.p50);
    EXPECT_EQ(l.p99_us, c.p99);
  }
}

// The comparison on the fixture corpus with the real peers, and with an engine that does less.
class ComparisonTest : public ::testing::Test {
 protected:
  ComparisonOptions options() {
    return {.work_dir = dir_.path(),
            .queries = {.per_kind = 10, .seed = 2},
            .top_k = 20,
            .progress = false};
  }
  static Comparison::Loader fixture_loader() {
    return
        [] { return std::expected<bench_corpus::Corpus, std::string>(testing::fixture_corpus()); };
  }
  marrowby_lib::testing::TempDir dir_;
};

TEST_F(ComparisonTest, EnginesIndexAnswerAndFillTheTable) {
  Comparison cmp(options(), engine_factories());
  cmp.add_corpus("fixture", fixture_loader());
  for (const auto& e : engine_factories()) {
    auto secs = cmp.index("fixture", e.id);
    ASSERT_TRUE(secs.has_value()) << secs.error();
    EXPECT_GT(*secs, 0.0);
    auto probed = cmp.probe("fixture", e.id);
    ASSERT_TRUE(probed.has_value()) << e.id << ": " << probed.error();
    for (auto kind : bench_corpus::kAllKinds) {
      auto q = cmp.query("fixture", e.id, kind);
      ASSERT_TRUE(q.has_value()) << e.id << " " << bench_corpus::kind_name(kind) << ": "
                                 << q.error();
    }
  }
  const auto runs = cmp.runs();
  ASSERT_EQ(runs.size(), 5u);
  for (const auto& r : runs) {
    EXPECT_EQ(r.documents, testing::fixture_corpus().documents.size());
    EXPECT_EQ(r.index_seconds.size(), 1u);
    EXPECT_EQ(r.index_cpu_seconds.size(), 1u);
    ASSERT_EQ(r.index_loads.size(), 1u);
    EXPECT_GE(r.index_loads[0], 0.0);
    // The peak of a build is at least the memory it started with.
    ASSERT_EQ(r.index_peak_rss_mb.size(), 1u);
    EXPECT_GE(r.index_peak_rss_mb[0], r.index_start_rss_mb[0]);
    EXPECT_GT(r.index_start_rss_mb[0], 1.0);
    EXPECT_GT(r.index_bytes, 0u);
    for (const auto& l : r.latency) {
      ASSERT_TRUE(l.has_value()) << r.engine;
      EXPECT_LE(l->p50_us, l->p99_us);
    }
    EXPECT_EQ(r.term_queries, 10u);
    EXPECT_EQ(r.term_agreed, 10u) << r.engine;
    // café and the eight kept words of 16 bytes or more.
    EXPECT_EQ(r.probed, 9u) << r.engine;
    EXPECT_TRUE(r.failures.empty()) << r.engine << ": " << r.failures.front();
  }
  EXPECT_TRUE(runs[0].engine.starts_with("Kestrow "));
  EXPECT_TRUE(runs[1].engine.ends_with(" (2 threads)"));
  EXPECT_TRUE(runs[2].engine.ends_with(" (3 threads)"));
  EXPECT_TRUE(runs[3].engine.starts_with("Xapian 1.4"));
  EXPECT_TRUE(runs[4].engine.starts_with("SQLite FTS5 3."));
  // Every index lives below the work folder, one folder each.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "fixture-kestrow" / "meta.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "fixture-xapian"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "fixture-fts5" / "fts5.db"));

  const std::string table = format_table(runs, cmp.options());
  EXPECT_TRUE(
      contains(table,
               "| corpus | engine | docs/s indexed | index MB | term | or | and | phrase2 | "
               "phrase3 | and3 | or3 | term top 20 = BM25 | checks |"))
      << table;
  EXPECT_TRUE(contains(table, "| fixture (1,511 docs) | " + runs[0].engine + " | ")) << table;
  EXPECT_TRUE(contains(table, " 10/10 | ok |")) << table;
  EXPECT_FALSE(contains(table, "FAILED")) << table;
}

// An engine that runs a peer and changes what it is asked or what it answers.
class Wrapped : public Engine {
 public:
  Wrapped(std::string name, std::unique_ptr<Engine> inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}
  std::string name() const override { return name_; }
  bench_corpus::Positions positions() const override { return inner_->positions(); }
  std::expected<void, std::string> build(const bench_corpus::Corpus& c,
                                         const std::filesystem::path& d) override {
    return inner_->build(c, d);
  }
  std::expected<void, std::string> settle() override { return inner_->settle(); }
  std::expected<void, std::string> prepare_answers(const bench_corpus::Corpus& c) override {
    return inner_->prepare_answers(c);
  }
  std::expected<void, std::string> search(const bench_corpus::Query& q, size_t k,
                                          std::vector<Hit>& hits) override {
    return inner_->search(q, k, hits);
  }

 protected:
  std::string name_;
  std::unique_ptr<Engine> inner_;
};

// An engine whose answers lack their last hit: faster, and caught.
class DropsLastHit final : public Wrapped {
 public:
  DropsLastHit() : Wrapped("lazy", make_xapian_engine()) {}
  std::expected<void, std::string> search(const bench_corpus::Query& q, size_t k,
                                          std::vector<Hit>& hits) override {
    auto r = inner_->search(q, k, hits);
    if (r && !hits.empty()) hits.pop_back();
    return r;
  }
};

TEST_F(ComparisonTest, AnEngineThatDoesLessFailsTheChecks) {
  Comparison cmp(options(), {{"lazy", [] { return std::make_unique<DropsLastHit>(); }}});
  cmp.add_corpus("fixture", fixture_loader());
  // Queried without a timed build: the index is built on the way, and its rate is not reported.
  auto q = cmp.query("fixture", "lazy", QueryKind::Phrase2);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), "10 of 10 answers failed the checks");
  const auto runs = cmp.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].index_seconds.empty());
  ASSERT_EQ(runs[0].failures.size(), 10u);
  EXPECT_TRUE(contains(runs[0].failures[0], "hits,")) << runs[0].failures[0];

  const std::string table = format_table(runs, cmp.options());
  EXPECT_TRUE(contains(table, "| lazy | – |")) << table;
  EXPECT_TRUE(contains(table, "| 10 failed |")) << table;
  EXPECT_TRUE(contains(table, "FAILED fixture / lazy: phrase2 «\"")) << table;
}

// An engine whose tokenizer garbles long words: its answers for the common words are sound, so
// only the probe of the long words sees it, and that fails the run.
class GarblesLongWords final : public Wrapped {
 public:
  GarblesLongWords() : Wrapped("garbles", make_fts5_engine()) {}
  std::expected<void, std::string> search(const bench_corpus::Query& q, size_t k,
                                          std::vector<Hit>& hits) override {
    bench_corpus::Query garbled = q;
    for (auto& t : garbled.terms) {
      if (t.size() >= 16) t += "x";
    }
    return inner_->search(garbled, k, hits);
  }
};

TEST_F(ComparisonTest, AnEngineThatLosesLongWordsFailsTheProbe) {
  Comparison cmp(options(), {{"garbles", [] { return std::make_unique<GarblesLongWords>(); }}});
  cmp.add_corpus("fixture", fixture_loader());
  auto probed = cmp.probe("fixture", "garbles");
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error(), "8 of 9 probe terms failed the checks");
  const auto runs = cmp.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].failures.size(), 8u);
  EXPECT_EQ(runs[0].failures[0], "probe «electromagnetism»: 0 hits, 3 expected");
  const std::string table = format_table(runs, cmp.options());
  EXPECT_TRUE(contains(table, "| 8 failed |")) << table;
  EXPECT_TRUE(
      contains(table, "FAILED fixture / garbles: probe «characterization»: 0 hits, 2 expected"))
      << table;
}

// An engine that leaves a scratch file beside its index until it is settled.
class SettlesLater final : public Wrapped {
 public:
  SettlesLater() : Wrapped("settles later", make_xapian_engine()) {}
  std::expected<void, std::string> build(const bench_corpus::Corpus& c,
                                         const std::filesystem::path& d) override {
    scratch_ = d / "scratch";
    std::ofstream(scratch_) << std::string(kScratchBytes, 'x');
    return inner_->build(c, d);
  }
  std::expected<void, std::string> settle() override {
    ++settled;
    if (!std::filesystem::remove(scratch_)) return std::unexpected("no scratch file");
    return {};
  }

  static constexpr size_t kScratchBytes = 10'000'000;
  static inline int settled = 0;

 private:
  std::filesystem::path scratch_;
};

TEST_F(ComparisonTest, TheSizeIsTakenOnceTheIndexIsSettledAndEveryBuildIsKept) {
  SettlesLater::settled = 0;
  Comparison cmp(options(), {{"later", [] { return std::make_unique<SettlesLater>(); }}});
  cmp.add_corpus("fixture", fixture_loader());
  for (int round = 0; round < 3; ++round) {
    auto secs = cmp.index("fixture", "later");
    ASSERT_TRUE(secs.has_value()) << secs.error();
  }
  EXPECT_EQ(SettlesLater::settled, 3);
  const auto runs = cmp.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].index_seconds.size(), 3u);
  EXPECT_GT(runs[0].index_bytes, 0u);
  EXPECT_LT(runs[0].index_bytes, SettlesLater::kScratchBytes);
  // Queries use the last build, which is not built again.
  ASSERT_TRUE(cmp.query("fixture", "later", QueryKind::Term).has_value());
  EXPECT_EQ(SettlesLater::settled, 3);
}

// FTS5 is timed and sized as its users run it (its own unicode61 tokenizer); the table its answers
// come from, split by the benchmarks' tokenizer, is loaded after the size is taken.
TEST_F(ComparisonTest, Fts5IsSizedByItsTimedTableAndAnswersFromTheCheckedOne) {
  Comparison cmp(options(), engine_factories());
  cmp.add_corpus("fixture", fixture_loader());
  ASSERT_TRUE(cmp.index("fixture", "fts5").has_value());
  const auto folder = dir_.path() / "fixture-fts5";
  ASSERT_TRUE(std::filesystem::exists(folder / "answers.db"));
  const auto runs = cmp.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].index_bytes, std::filesystem::file_size(folder / "fts5.db"));
  // unicode61 would fold "café" into "cafe" and find it in no answer the reference gives.
  auto probed = cmp.probe("fixture", "fts5");
  ASSERT_TRUE(probed.has_value()) << probed.error();
  for (auto kind : bench_corpus::kAllKinds) {
    auto q = cmp.query("fixture", "fts5", kind);
    ASSERT_TRUE(q.has_value()) << q.error();
  }
}

TEST(Median, OddAndEvenCounts) {
  EXPECT_EQ(median({3}), 3);
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
}

// The rate of every engine against the reference is taken pair by pair, from builds of the same
// round, not from the two medians.
TEST(Table, RatesAgainstTheReferenceComeFromSameRoundPairs) {
  auto run = [](std::string corpus, std::string id, std::vector<double> secs) {
    EngineRun r;
    r.corpus = std::move(corpus);
    r.engine_id = id;
    r.engine = "E-" + id;
    r.documents = 1000;
    r.index_seconds = std::move(secs);
    return r;
  };
  const std::vector<EngineRun> runs = {
      // Round 2 is slow for both: its pair still gives 2.
      run("a", "fast", {1.0, 4.0, 1.0}), run("a", "fts5", {2.0, 8.0, 3.0}),
      run("b", "fast", {1.0}),  // no reference on corpus b: no line for it
  };
  ComparisonOptions options;
  const std::string table = format_table(runs, options);
  EXPECT_TRUE(contains(table, "median of 3 timed build(s) per engine")) << table;
  EXPECT_TRUE(contains(table,
                       "a: docs/s against E-fts5, same-round pairs, median (lowest–highest): "
                       "E-fast 2.00× (2.00–3.00)\n"))
      << table;
  EXPECT_FALSE(contains(table, "b: docs/s against")) << table;
  // Without processor times recorded, no line for them.
  EXPECT_FALSE(contains(table, "processor time (all threads) against")) << table;
  auto with_cpu = runs;
  with_cpu[0].index_cpu_seconds = {1.0, 1.0, 2.0};
  with_cpu[1].index_cpu_seconds = {3.0, 4.0, 2.0};
  EXPECT_TRUE(contains(format_table(with_cpu, options),
                       "a: docs per second of processor time (all threads) against E-fts5, "
                       "same-round pairs, median (lowest–highest): E-fast 3.00× (1.00–4.00)\n"))
      << format_table(with_cpu, options);
  // docs/s from the median build: 1000 / 1.0 and 1000 / 3.0.
  EXPECT_TRUE(contains(table, "| a (1,000 docs) | E-fast | 1,000 |")) << table;
  EXPECT_TRUE(contains(table, "| a (1,000 docs) | E-fts5 | 333 |")) << table;
}

// The builds one by one: the spread of the rates with the load beside them, the memory, round by
// round; and the runs with more threads against the one-thread run, pair by pair.
TEST(Table, BuildsWithTheirLoadAndTheThreadsAgainstOneThread) {
  auto run = [](std::string id, std::vector<double> secs, std::vector<double> cpu) {
    EngineRun r;
    r.corpus = "a";
    r.engine_id = id;
    r.engine = "E-" + id;
    r.documents = 1000;
    r.index_seconds = std::move(secs);
    r.index_cpu_seconds = std::move(cpu);
    r.index_loads = {2.0, 8.5, 4.25};
    return r;
  };
  std::vector<EngineRun> runs = {
      run("kestrow", {1.0, 2.0, 1.0}, {1.0, 1.0, 1.0}),
      // Round 2 meets a busy machine: wall time halves the pair's rate, processor time does not.
      run("kestrow3", {0.5, 2.0, 0.25}, {1.1, 1.0, 1.2}),
      run("fts5", {2.0, 2.0, 2.0}, {2.0, 2.0, 2.0}),
  };
  runs[0].index_peak_rss_mb = {100, 120, 110};
  runs[0].index_start_rss_mb = {90, 90, 100};
  ComparisonOptions options;
  const std::string table = format_table(runs, options);
  EXPECT_TRUE(contains(table,
                       "| a | E-kestrow | 3 | 1,000 (500–1,000) | 1,000 (1,000–1,000) | "
                       "4.2 (2.0–8.5) | 110 (10) |\n"))
      << table;
  EXPECT_TRUE(contains(table,
                       "| a | E-fts5 | 3 | 500 (500–500) | 500 (500–500) | 4.2 (2.0–8.5) | "
                       "– |\n"))
      << table;
  EXPECT_TRUE(contains(table, "| corpus | round | load | E-kestrow | E-kestrow3 | E-fts5 |\n"))
      << table;
  EXPECT_TRUE(contains(table, "| a | 2 | 8.5 | 500 / 1,000 | 500 / 1,000 | 500 / 500 |\n"))
      << table;
  EXPECT_TRUE(contains(table,
                       "a: against E-kestrow on one thread, same-round pairs, median "
                       "(lowest–highest): E-kestrow3: docs/s 2.00× (1.00–4.00), processor "
                       "time per document 1.10× (1.00–1.20)\n"))
      << table;
  // The peers are not threads of Kestrow.
  EXPECT_FALSE(contains(table, "E-fts5: docs/s")) << table;
}

TEST_F(ComparisonTest, ACorpusThatCannotLoadIsReportedOnce) {
  int loads = 0;
  Comparison cmp(options(), engine_factories());
  cmp.add_corpus("broken", [&loads] {
    ++loads;
    return std::expected<bench_corpus::Corpus, std::string>(std::unexpected("no such package"));
  });
  for (const auto& e : engine_factories()) {
    auto r = cmp.index("broken", e.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "broken: no such package");
  }
  EXPECT_FALSE(cmp.query("broken", "fts5", QueryKind::Term).has_value());
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(cmp.index("other", "fts5").has_value());
  EXPECT_FALSE(cmp.index("broken", "no-such-engine").has_value());
}

}  // namespace
}  // namespace search_vs_peers
