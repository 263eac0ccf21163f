/*
 * Loads corpora, builds engines' indexes and times their queries, collecting figures and failures
 * in one EngineRun per corpus and engine. index, query and probe all go through built(), which
 * takes the corpus from prepared() and either reuses a finished index or makes a new one. Both
 * keep their results in maps for the life of the Comparison, so steps may come in any order and
 * later ones find the earlier work. Clocks enclose just the build or the single search; syncing,
 * sizing and checking the answers of timed queries stay outside them. runs() hands out copies of
 * what has been gathered.
 */
#include "search_vs_peers/comparison.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "search_vs_peers/checks.h"

namespace search_vs_peers {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This clock adds up the threads: two threads busy for 3 s raise it by about 6 s. Only the
// difference of two readings is used.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The one-minute load average, or -1 where the system does not tell it.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  if (!(in >> load)) return -1;
  return load;
}

// A field of /proc/self/status in MB ("VmHWM", "VmRSS"), or -1.
double status_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test keeps a field from matching a longer name that begins the same way.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // strtod skips the blanks after the colon and stops at the unit, so "VmRSS:   20480 kB"
      // gives 20.
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;  // kB
    }
  }
  return -1;
}

// Sets the process's peak resident memory back to its resident memory now; whether it could.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Without the flush the write would happen in the destructor, after the stream's state had been
  // read, and a refusal by the kernel would go unnoticed.
  out.flush();
  return static_cast<bool>(out);
}

// Adds up the lengths of the regular files at any depth, not the disk blocks they take. A folder
// that cannot be opened counts as 0.
uint64_t directory_bytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// Writes out every change that the folder's file system still holds only in memory: the
// folder just removed, the previous engine's index (FTS5 with synchronous=OFF leaves its pages to
// the kernel). Otherwise the next engine that syncs anything pays for writing them.
std::expected<void, std::string> settle_file_system(const std::filesystem::path& dir) {
  // syncfs takes a descriptor of anything on the file system, so opening the folder read-only is
  // enough.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot open {}: {}", dir.string(), std::generic_category().message(errno)));
  const int rc = ::syncfs(fd);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0)
    return std::unexpected(fmt::format("cannot sync the file system of {}: {}", dir.string(),
                                       std::generic_category().message(err)));
  return {};
}

// The kind's place in kAllKinds, which is also its slot in EngineRun::latency. The kind must be in
// that list: for another one the result would be the list's size, one past the last slot.
size_t kind_index(bench_corpus::QueryKind kind) {
  const auto& kinds = bench_corpus::kAllKinds;
  return static_cast<size_t>(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
}

}  // namespace

// Sorts its own copy and picks measured values without interpolating. For 50 times, p50 has rank
// 25 (index 24) and p99 has rank ceil(49.5) = 50 (index 49). The clamp holds the rank between 1
// and the count, which needs at least one value.
Latency summarize(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto rank = [&](double p) {
    const auto r = static_cast<size_t>(std::ceil(p * static_cast<double>(micros.size())));
    return micros[std::clamp<size_t>(r, 1, micros.size()) - 1];
  };
  return {.p50_us = rank(0.50), .p99_us = rank(0.99)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // 1, 5, 7 gives 5; 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the engines share for one corpus. It is made once, so they all face the same queries and
// are checked against the same reference.
struct Comparison::Prepared {
  bench_corpus::Corpus corpus;
  bench_corpus::ReferenceIndex reference;
  std::vector<bench_corpus::Query> queries;
};

// The state of one corpus and engine. It outlives a rebuild: the engine is replaced, while the run
// goes on collecting times and failures over the rounds.
struct Comparison::Built {
  std::unique_ptr<Engine> engine;
  // True only once build, settle and prepare_answers have all succeeded; after a failure the next
  // query or probe builds again.
  bool ready = false;
  EngineRun run;
};

Comparison::Comparison(ComparisonOptions options, std::vector<EngineFactory> engines)
    : options_(std::move(options)), engines_(std::move(engines)) {}

// Defined here because the header only declares Prepared and Built, and unique_ptr needs the
// complete types to delete them.
Comparison::~Comparison() = default;

void Comparison::add_corpus(std::string name, Loader loader) {
  // The loader is only stored; prepared() calls it on first use. The order of these calls is the
  // order of runs().
  corpora_.emplace_back(std::move(name), std::move(loader));
}

void Comparison::note(const std::string& line) const {
  if (options_.progress) fmt::print(stderr, "[search_vs_peers] {}\n", line);
}

// The pointer returned stays valid for the life of the Comparison: the map owns each entry through
// a unique_ptr and no entry is erased.
std::expected<Comparison::Prepared*, std::string> Comparison::prepared(const std::string& corpus) {
  if (auto it = prepared_.find(corpus); it != prepared_.end()) return it->second.get();
  // A corpus that failed to load is not tried again: every later step reports the same reason.
  if (auto it = unavailable_.find(corpus); it != unavailable_.end())
    return std::unexpected(it->second);
  auto source = std::find_if(corpora_.begin(), corpora_.end(),
                             [&](const auto& c) { return c.first == corpus; });
  if (source == corpora_.end()) return std::unexpected(fmt::format("unknown corpus `{}`", corpus));
  const auto start = Clock::now();
  auto fail = [&](const std::string& why) {
    // Stores the reason under the corpus name and returns the stored text, so the first failure
    // and later lookups read alike.
    return std::unexpected(
        unavailable_.emplace(corpus, fmt::format("{}: {}", corpus, why)).first->second);
  };
  auto loaded = source->second();
  if (!loaded) return fail(loaded.error());
  bench_corpus::ReferenceIndex reference(*loaded);
  auto queries = bench_corpus::generate_queries(reference, options_.queries);
  if (!queries) return fail(queries.error());
  note(fmt::format("{}: {} documents, {:.1f} MB, {} terms, {} queries ({:.1f} s to load)", corpus,
                   loaded->documents.size(), static_cast<double>(loaded->bytes()) / 1e6,
                   reference.vocabulary_size(), queries->size(), seconds_since(start)));
  // Moved only now, since the reference, the queries and the note above still read from these
  // objects.
  auto p = std::make_unique<Prepared>(
      Prepared{std::move(*loaded), std::move(reference), std::move(*queries)});
  return prepared_.emplace(corpus, std::move(p)).first->second.get();
}

std::expected<Comparison::Built*, std::string> Comparison::built(const std::string& corpus,
                                                                 const std::string& engine,
                                                                 bool timed) {
  auto factory =
      std::find_if(engines_.begin(), engines_.end(), [&](const auto& e) { return e.id == engine; });
  if (factory == engines_.end()) return std::unexpected(fmt::format("unknown engine `{}`", engine));
  const auto key = std::make_pair(corpus, engine);
  // A timed call builds anew even when an index is ready; an untimed one builds only when none is.
  if (auto it = built_.find(key); it != built_.end() && it->second->ready && !timed)
    return it->second.get();
  auto p = prepared(corpus);
  if (!p) return std::unexpected(p.error());
  // The slot is made before the build, so a failed build still appears in runs() with its reason.
  // A corpus that did not load returns above and leaves no slot.
  auto& slot = built_[key];
  if (!slot) slot = std::make_unique<Built>();
  // A fresh engine for every build, so an earlier index is closed before its folder goes.
  slot->engine = factory->make();
  slot->ready = false;
  slot->run.corpus = corpus;
  slot->run.engine_id = engine;
  slot->run.engine = slot->engine->name();
  slot->run.documents = (*p)->corpus.documents.size();

  const auto dir = options_.work_dir / fmt::format("{}-{}", corpus, engine);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // Every engine starts on a file system with nothing left to write, outside its timed build.
  if (auto r = settle_file_system(dir); !r) return std::unexpected(r.error());

  const double load = load_average();
  note(fmt::format("{} / {}: indexing (load {:.2f})", corpus, slot->run.engine, load));
  // Reset after the old engine is gone and just before the build, so that the peak read afterwards
  // belongs to this build.
  const bool peak_reset = reset_peak_rss();
  const double start_rss = status_mb("VmRSS");
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  if (auto r = slot->engine->build((*p)->corpus, dir); !r) {
    slot->run.failures.push_back("index: " + r.error());
    return std::unexpected(r.error());
  }
  // Both clocks and the peak are read before settle and prepare_answers, whose work must not count
  // towards the build.
  const double secs = seconds_since(start);
  const double cpu_secs = process_cpu_seconds() - cpu_start;
  const double peak_rss = peak_reset ? status_mb("VmHWM") : -1;
  if (auto r = slot->engine->settle(); !r) {
    slot->run.failures.push_back("settle: " + r.error());
    return std::unexpected(r.error());
  }
  // Taken between the two steps: after settle has brought the index to its lasting size, and
  // before prepare_answers may add a second one.
  slot->run.index_bytes = directory_bytes(dir);
  if (auto r = slot->engine->prepare_answers((*p)->corpus); !r) {
    slot->run.failures.push_back("answers: " + r.error());
    return std::unexpected(r.error());
  }
  slot->ready = true;
  // An untimed build updates the size but adds no times, so index_seconds holds only the rounds
  // that were asked for.
  if (timed) {
    slot->run.index_seconds.push_back(secs);
    slot->run.index_cpu_seconds.push_back(cpu_secs);
    slot->run.index_loads.push_back(load);
    // Values of -1 mean the system did not tell. The two lists grow together and so match each
    // other, but may be shorter than index_seconds.
    if (peak_rss > 0 && start_rss > 0) {
      slot->run.index_peak_rss_mb.push_back(peak_rss);
      slot->run.index_start_rss_mb.push_back(start_rss);
    }
  }
  note(
      fmt::format("{} / {}: {:.2f} s ({:.2f} s of processor time), {:.1f} MB, peak resident "
                  "{:.0f} MB",
                  corpus, slot->run.engine, secs, cpu_secs,
                  static_cast<double>(slot->run.index_bytes) / 1e6, peak_rss));
  return slot.get();
}

std::expected<double, std::string> Comparison::index(const std::string& corpus,
                                                     const std::string& engine) {
  auto b = built(corpus, engine, true);
  if (!b) return std::unexpected(b.error());
  // The list cannot be empty here: the timed build that just succeeded appended to it.
  return (*b)->run.index_seconds.back();
}

std::expected<double, std::string> Comparison::query(const std::string& corpus,
                                                     const std::string& engine,
                                                     bench_corpus::QueryKind kind) {
  auto b = built(corpus, engine, false);
  if (!b) return std::unexpected(b.error());
  // This lookup finds the cached entry: built() succeeds only for a corpus that was prepared.
  const Prepared& p = **prepared(corpus);
  Engine& e = *(*b)->engine;
  EngineRun& run = (*b)->run;
  const size_t k = options_.top_k;

  std::vector<const bench_corpus::Query*> queries;
  for (const auto& q : p.queries) {
    if (q.kind == kind) queries.push_back(&q);
  }
  if (queries.empty())
    return std::unexpected(fmt::format("no {} queries", bench_corpus::kind_name(kind)));

  std::vector<Hit> hits;
  hits.reserve(k);
  // Answers of this pass are not checked, but a failed search ends the step before anything is
  // timed.
  for (const auto* q : queries) {  // warm-up: caches, lazily opened files
    if (auto r = e.search(*q, k, hits); !r) {
      run.failures.push_back(fmt::format("{}: {}", bench_corpus::query_text(*q), r.error()));
      return std::unexpected(r.error());
    }
  }

  const size_t failures_before = run.failures.size();
  // Reset so that running the kind again replaces the counts instead of adding to them.
  if (kind == bench_corpus::QueryKind::Term) run.term_queries = run.term_agreed = 0;
  std::vector<double> micros;
  micros.reserve(queries.size());
  double total = 0;
  for (const auto* q : queries) {
    const auto start = Clock::now();
    auto r = e.search(*q, k, hits);
    // The clock stops before the checks, so their cost enters neither the latency nor the total.
    const double secs = seconds_since(start);
    if (!r) {
      run.failures.push_back(fmt::format("{}: {}", bench_corpus::query_text(*q), r.error()));
      return std::unexpected(r.error());
    }
    total += secs;
    micros.push_back(secs * 1e6);
    // A wrong answer is recorded and the pass goes on, so that all of them are reported; a search
    // that fails ends the pass at once.
    if (auto problem = check_hits(p.reference, *q, k, e.positions(), hits)) {
      run.failures.push_back(fmt::format("{} «{}»: {}", bench_corpus::kind_name(kind),
                                         bench_corpus::query_text(*q), *problem));
    }
    if (kind == bench_corpus::QueryKind::Term) {
      ++run.term_queries;
      // A difference from the exact top k only lowers this count; it is not a failure.
      if (matches_bm25_top(p.reference, *q, k, hits, e.lengths())) ++run.term_agreed;
    }
  }
  run.latency[kind_index(kind)] = summarize(std::move(micros));
  const auto& l = *run.latency[kind_index(kind)];
  note(fmt::format("{} / {}: {} p50 {:.1f} µs, p99 {:.1f} µs", corpus, run.engine,
                   bench_corpus::kind_name(kind), l.p50_us, l.p99_us));
  // The list also holds failures of earlier steps, so only the growth counts. An answer adds at
  // most one: from 3 entries to 5 means 2 bad answers.
  if (const size_t failed = run.failures.size() - failures_before; failed > 0) {
    return std::unexpected(
        fmt::format("{} of {} answers failed the checks", failed, queries.size()));
  }
  return total;
}

std::expected<double, std::string> Comparison::probe(const std::string& corpus,
                                                     const std::string& engine) {
  auto b = built(corpus, engine, false);
  if (!b) return std::unexpected(b.error());
  const Prepared& p = **prepared(corpus);
  Engine& e = *(*b)->engine;
  EngineRun& run = (*b)->run;
  // Started after any build. Unlike the total of query(), this time includes the checks.
  const auto start = Clock::now();
  const size_t failures_before = run.failures.size();
  const size_t k = options_.top_k;
  std::vector<Hit> hits;
  run.probed = 0;
  for (auto& term : probe_terms(p.reference)) {
    // The list is a fresh copy made for this loop, so its words can be moved out; the messages
    // below read the word from q.
    const bench_corpus::Query q{bench_corpus::QueryKind::Term, {std::move(term)}};
    if (auto r = e.search(q, k, hits); !r) {
      run.failures.push_back(fmt::format("probe «{}»: {}", q.terms[0], r.error()));
      return std::unexpected(r.error());
    }
    ++run.probed;
    if (auto problem = check_hits(p.reference, q, k, e.positions(), hits)) {
      run.failures.push_back(fmt::format("probe «{}»: {}", q.terms[0], *problem));
    }
  }
  note(fmt::format("{} / {}: {} probe terms", corpus, run.engine, run.probed));
  if (const size_t failed = run.failures.size() - failures_before; failed > 0) {
    return std::unexpected(
        fmt::format("{} of {} probe terms failed the checks", failed, run.probed));
  }
  return seconds_since(start);
}

// Walks the two lists rather than built_, whose keys are sorted by name, to keep the order given
// by the caller. Pairs without a slot are skipped.
std::vector<EngineRun> Comparison::runs() const {
  std::vector<EngineRun> out;
  for (const auto& [corpus, loader] : corpora_) {
    for (const auto& e : engines_) {
      if (auto it = built_.find({corpus, e.id}); it != built_.end()) out.push_back(it->second->run);
    }
  }
  return out;
}

}  // namespace search_vs_peers
