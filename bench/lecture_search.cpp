// The lecture search over a library the size of a four-year degree (lecture_library.h, 2,000
// sessions: two million transcript lines, 38,000 live annotations, 60,000 slide pages, 8,000
// markers, its text from the King James Bible, package bible-kjv-text, which scripts/bench
// installs):
//
// - BM_Rebuild: one full rebuild through the engine's index writer, as "Build search index" runs
//   it (walk, indexing with min(processors, 3) threads, commit, manifest);
// - BM_Search/<kind>: search_hybrid as the command of that name runs it for the page (the
//   engine's query runner, the kept index checked against the engine folder, the query parser,
//   top 20, the hits turned into the reply's JSON text), for one-word, two-word and phrase queries
//   drawn from the corpus with a fixed seed, and for the one-word queries narrowed to one course,
//   to slides, to notes and highlights and to transcripts (what "search_transcripts" asks). Each
//   iteration runs every query of the set once; the counters give the median and the 99th
//   percentile of one call in milliseconds, by the wall clock and by the thread's own running time
//   (`cpu_`, which leaves out what other processes took of the core on a loaded machine), the hits
//   per call and the share of calls without a hit. Every call's number of hits is held against an
//   independent count: the generator's own list of the chunks it wrote, split by the benchmarks'
//   own tokenizer (bench_corpus/plain_tokenizer.h, no code of the engine's) into an exact
//   reference index; a call with another number of hits than min(20, matching chunks) fails the
//   benchmark and the run (exit status 1). The kind long_words asks each of the corpus's words of
//   16 bytes or more alone;
// - BM_FirstSearch/<kind>: the same call with the kept index let go before each one, so that every
//   call opens the index and a reader afresh: what the first search after a commit costs;
// - BM_Collect/<kind>: the query of each kind alone (parsed, narrowed by the filter, the
//   best 40 collected) over one searcher kept for the run, without looking at the index folder or
//   fetching the hits;
// - BM_WindowSearch/<kind>: the window's search as the command "search_hybrid" answers the page
//   with its default sources, all five: the index's hits, then, while fewer than 20, the markers
//   from the kept, watched marker lists (index/watched_markers.h); the kind markers asks the
//   one-word queries of the markers alone. The index's hits are held against the independent
//   count as above, the markers against one of their own (every session's four markers, whose
//   texts the generator fixes, matched word by word);
// - BM_SearchSessions: the assistant server's "search_sessions" with its default sources (the
//   index's answer and the markers the query matches) for every fourth one-word query;
// - BM_AssistantSearch/<tool>/<changed>: "search_transcripts" and "search_sessions" with 0, 1 and
//   10 sessions changed behind the index (the live index reads those into memory), over the same
//   queries as BM_Collect/transcripts and BM_Collect/one_word (the bare engine's time for them),
//   the first call timed apart and each reply read back only after its call was timed;
// - BM_SessionsMarkers/<set>/<sources>: "search_sessions" with its default sources against the
//   index's four alone, over one-word queries and over words nothing holds (markers of every
//   course matched), at the number of courses MARROWBY_BENCH_COURSES sets (20 unless set);
// - BM_MemoryPart/<changed>: the memory the live index's in-memory part takes for 1, 10 and 100
//   sessions changed behind the index: its segments' files (memory_MiB) and what they cost the
//   process as the allocator counts it (process_MiB, what the part's cap counts).
//
// The library and its index live in a temporary HOME for the run and are removed at its end.
// For quick rounds, MARROWBY_BENCH_SESSIONS sets a smaller library, and MARROWBY_BENCH_HOME names
// a folder that is kept: a library already generated there (with its index) is used again, so
// BM_Rebuild can be filtered out and the searches run on the index of the earlier run. To work on
// the slowest queries, MARROWBY_BENCH_SLOWEST=<n> prints the n slowest queries of each timed
// benchmark (by their median time) on the standard error, and MARROWBY_BENCH_QUERIES holds query
// texts, separated by '|', to which every kind's set is narrowed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/query_generator.h"
#include "bench_corpus/reference_index.h"
#include "bench_run.h"
#include "index/engine/engine_seams.h"
#include "index/engine/filtered_query.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_index.h"
#include "index/engine/live_index.h"
#include "index/engine/open_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/lecture_index.h"
#include "index/marker_query.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "lecture_library.h"
#include "mcp/search_tools.h"

namespace {

using bench_run::bench_index;
using bench_run::bench_markers;
using bench_run::bench_search;
using bench_run::fail;
using bench_run::g_failed;
using bench_run::percentile;

namespace fs = std::filesystem;
namespace index = marrowby_lib::index;

constexpr int kSessions = 2000;

int session_count() { return bench_run::session_count(kSessions); }
constexpr size_t kQueriesPerKind = 200;
constexpr uint64_t kSeed = 20240611;

using Strings = std::vector<std::string>;

struct SearchCase {
  std::string query;
  std::optional<std::string> course;
  std::optional<Strings> include;
  size_t expected = 0;  // hits, by the independent count
};

constexpr std::array<const char*, 4> kSources = {"transcript", "slide", "highlight", "note"};

// The chunks of the library as its generator wrote them, their distinct texts in an exact
// reference index of their own, with how many chunks of each source and course hold each text.
class ChunkCounts {
 public:
  void add(const char* source, int course, const std::string& text) {
    const size_t s = static_cast<size_t>(
        std::find_if(kSources.begin(), kSources.end(),
                     [&](const char* name) { return std::string_view(name) == source; }) -
        kSources.begin());
    auto [it, fresh] = ids_.try_emplace(text, static_cast<uint32_t>(texts_.size()));
    if (fresh) {
      texts_.push_back(text);
      counts_.emplace_back();
    }
    // Few texts occur in many places: a short list of (source, course) and a count.
    auto& places = counts_[it->second];
    const uint32_t place = static_cast<uint32_t>(
        s * static_cast<size_t>(bench_lecture::course_count()) + static_cast<size_t>(course));
    auto at =
        std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == place; });
    if (at == places.end()) {
      places.emplace_back(place, 1);
    } else {
      ++at->second;
    }
  }

  void finish() {
    reference_.emplace(bench_corpus::Corpus{.name = "chunks", .documents = std::move(texts_)});
    ids_.clear();
  }
  const bench_corpus::ReferenceIndex& reference() const { return *reference_; }

  // The chunks that match `query` and pass the course and source filter, counted up to `limit`.
  size_t count(const bench_corpus::Query& query, const std::optional<std::string>& course,
               const std::optional<Strings>& include, size_t limit) const {
    const auto& ref = *reference_;
    std::vector<uint32_t> candidates;
    const size_t first_terms = query.kind == bench_corpus::QueryKind::Or ? query.terms.size() : 1;
    for (size_t t = 0; t < first_terms; ++t) {
      if (auto id = ref.term_id(query.terms[t])) {
        for (const auto& posting : ref.postings(*id)) candidates.push_back(posting.doc);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    size_t found = 0;
    for (uint32_t doc : candidates) {
      if (!ref.matches(query, doc, bench_corpus::Positions::WithGaps)) continue;
      for (const auto& [place, n] : counts_[doc]) {
        const size_t s = place / static_cast<size_t>(bench_lecture::course_count());
        const int c = static_cast<int>(place % static_cast<size_t>(bench_lecture::course_count()));
        if (include && std::find(include->begin(), include->end(), kSources[s]) == include->end())
          continue;
        if (course && *course != bench_lecture::course_name(c)) continue;
        found += n;
      }
      if (found >= limit) return limit;
    }
    return found;
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> texts_;
  // By text: (source × courses + course, chunks).
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> counts_;
  std::optional<bench_corpus::ReferenceIndex> reference_;
};

// The generated library in its own HOME, made once for the whole run.
class Library {
 public:
  static Library& get() {
    static Library library;
    return library;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  const std::string& error() const { return error_; }
  uint64_t bytes() const { return bytes_; }
  const std::vector<SearchCase>& cases(const std::string& kind) const {
    static const std::vector<SearchCase> none;
    for (const auto& [name, list] : cases_)
      if (name == kind) return list;
    return none;
  }

  // Rebuilds the index; its status or the error text.
  std::expected<index::IndexStatus, std::string> rebuild() {
    auto status = index::build_search_index(index::engine_writer_factory(), nullptr);
    if (status) {
      built_ = true;
      if (keep_) bench_lecture::write(home_ / "index-complete", "");
    }
    return status;
  }
  bool built() const { return built_; }

 private:
  Library() {
    auto corpus = bench_corpus::load_kjv();
    if (!corpus) {
      error_ = "KJV corpus: " + corpus.error();
      return;
    }
    const int sessions = session_count();
    if (const char* kept = ::getenv("MARROWBY_BENCH_HOME"); kept != nullptr && *kept != '\0') {
      home_ = fs::path(kept) / ("sessions-" + std::to_string(sessions) + "-courses-" +
                                std::to_string(bench_lecture::course_count()));
      keep_ = true;
    } else {
      home_ = fs::temp_directory_path() /
              ("marrowby-lecture-search-bench-" + std::to_string(std::random_device{}()));
    }
    ::setenv("HOME", home_.c_str(), 1);
    const fs::path root = home_ / "Marrowby";
    const fs::path done = home_ / "library-complete";
    ChunkCounts chunks;
    const auto on_chunk = [&](const char* source, int course, const std::string& text) {
      chunks.add(source, course, text);
    };
    if (keep_ && fs::exists(done)) {
      built_ = fs::exists(home_ / "index-complete");
      bench_lecture::make_library(root, sessions, corpus->documents, on_chunk, false);
    } else {
      std::error_code ignored;
      fs::remove_all(home_, ignored);
      fs::create_directories(home_);
      bytes_ = bench_lecture::make_library(root, sessions, corpus->documents, on_chunk);
      if (keep_) bench_lecture::write(done, "");
    }
    chunks.finish();
    make_queries(*corpus, chunks);
  }

  // The queries are drawn from the corpus; their hits are counted among the chunks.
  void make_queries(const bench_corpus::Corpus& corpus, const ChunkCounts& chunks) {
    const bench_corpus::ReferenceIndex reference(corpus);
    auto generated =
        bench_corpus::generate_queries(reference, {.per_kind = kQueriesPerKind, .seed = kSeed});
    if (!generated) {
      error_ = "queries: " + generated.error();
      return;
    }
    using Kind = bench_corpus::QueryKind;
    std::vector<SearchCase> one_word, two_words, phrase, course, slides, notes, transcripts,
        long_words;
    // A case with its independent count of hits.
    const auto add = [&](std::vector<SearchCase>& list, std::string text,
                         const bench_corpus::Query& q, std::optional<std::string> in_course,
                         std::optional<Strings> include) {
      const size_t expected = chunks.count(q, in_course, include, index::kDefaultTopK);
      list.push_back({std::move(text), std::move(in_course), std::move(include), expected});
    };
    std::mt19937_64 rng(kSeed);
    for (const bench_corpus::Query& q : *generated) {
      if (q.kind == Kind::Term) {
        const std::string& word = q.terms[0];
        add(one_word, word, q, std::nullopt, std::nullopt);
        // The same word within one course (a twentieth of the library by default), and among one
        // or two of the sources.
        add(course, word, q,
            bench_lecture::course_name(
                static_cast<int>(rng() % static_cast<uint64_t>(bench_lecture::course_count()))),
            std::nullopt);
        add(slides, word, q, std::nullopt, Strings{"slide"});
        add(notes, word, q, std::nullopt, Strings{"note", "highlight"});
        add(transcripts, word, q, std::nullopt, Strings{"transcript"});
      } else if (q.kind == Kind::Or) {
        add(two_words, q.terms[0] + " " + q.terms[1], {Kind::Or, {q.terms[0], q.terms[1]}},
            std::nullopt, std::nullopt);
      } else if (q.kind == Kind::Phrase2) {
        add(phrase, bench_corpus::query_text(q), q, std::nullopt, std::nullopt);
      }
    }
    for (uint32_t id = 0; id < reference.vocabulary_size(); ++id) {
      const std::string& word = reference.term(id);
      if (word.size() >= 16)
        add(long_words, word, {Kind::Term, {word}}, std::nullopt, std::nullopt);
    }
    for (auto* list :
         {&one_word, &two_words, &phrase, &course, &slides, &notes, &transcripts, &long_words}) {
      keep_chosen_queries(*list);
    }
    cases_ = {{"one_word", std::move(one_word)},       {"two_words", std::move(two_words)},
              {"phrase", std::move(phrase)},           {"course", std::move(course)},
              {"slides", std::move(slides)},           {"notes_highlights", std::move(notes)},
              {"transcripts", std::move(transcripts)}, {"long_words", std::move(long_words)}};
  }

  // Narrows the cases to the query texts of MARROWBY_BENCH_QUERIES, when it is set.
  static void keep_chosen_queries(std::vector<SearchCase>& cases) {
    const char* text = ::getenv("MARROWBY_BENCH_QUERIES");
    if (text == nullptr || *text == '\0') return;
    Strings chosen;
    for (std::string_view rest = text;;) {
      const size_t bar = rest.find('|');
      chosen.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    std::erase_if(cases, [&](const SearchCase& c) {
      return std::find(chosen.begin(), chosen.end(), c.query) == chosen.end();
    });
  }

  fs::path home_;
  bool keep_ = false;
  std::string error_;
  uint64_t bytes_ = 0;
  bool built_ = false;
  std::vector<std::pair<std::string, std::vector<SearchCase>>> cases_;
};

void BM_Rebuild(benchmark::State& state) {
  Library& library = Library::get();
  if (!library.error().empty()) {
    fail(state, library.error());
    return;
  }
  std::optional<index::IndexStatus> status;
  for (auto _ : state) {
    auto built = library.rebuild();
    if (!built) {
      fail(state, built.error());
      return;
    }
    status = *built;
  }
  state.SetBytesProcessed(static_cast<int64_t>(library.bytes()) * state.iterations());
  state.counters["chunks"] = static_cast<double>(status->total_chunks);
  state.counters["sessions"] = static_cast<double>(status->sessions_indexed);
}

// The library with its index, or nothing after the error was reported.
Library* built_library(benchmark::State& state) {
  Library& library = Library::get();
  if (!library.error().empty()) {
    fail(state, library.error());
    return nullptr;
  }
  if (!library.built()) {
    if (auto built = library.rebuild(); !built) {
      fail(state, built.error());
      return nullptr;
    }
  }
  return &library;
}

// The time this thread has run, in milliseconds: on a loaded machine it leaves out the time other
// processes held the core, so its percentiles come closer to what an idle machine shows.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The wall-clock and thread times of each call, reported as the median and the 99th percentile.
class CallTimes {
 public:
  // `name`: the benchmark's, for the list of the slowest queries.
  explicit CallTimes(std::string name) : name_(std::move(name)) {}

  // `query`: the text of the query the call runs, for the list of the slowest ones.
  template <typename Call>
  auto time(const std::string& query, Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    auto result = call();
    const double cpu_end = thread_cpu_ms();
    const auto end = std::chrono::steady_clock::now();
    wall_ms_.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    cpu_ms_.push_back(cpu_end - cpu_start);
    queries_.push_back(&query);
    return result;
  }
  size_t calls() const { return wall_ms_.size(); }
  void report(benchmark::State& state) const {
    state.SetItemsProcessed(static_cast<int64_t>(calls()));
    // A set narrowed by MARROWBY_BENCH_QUERIES to none of its queries times nothing.
    if (calls() == 0) return;
    state.counters["p50_ms"] = percentile(wall_ms_, 0.50);
    state.counters["p99_ms"] = percentile(wall_ms_, 0.99);
    state.counters["cpu_p50_ms"] = percentile(cpu_ms_, 0.50);
    state.counters["cpu_p99_ms"] = percentile(cpu_ms_, 0.99);
    print_slowest();
  }

 private:
  // With MARROWBY_BENCH_SLOWEST=<n>: the n queries of the largest median wall-clock times.
  void print_slowest() const {
    const char* text = ::getenv("MARROWBY_BENCH_SLOWEST");
    const int n = text != nullptr ? std::atoi(text) : 0;
    if (n <= 0) return;
    std::vector<std::pair<const std::string*, std::vector<double>>> per_query;
    for (size_t i = 0; i < wall_ms_.size(); ++i) {
      auto found = std::find_if(per_query.begin(), per_query.end(),
                                [&](const auto& entry) { return *entry.first == *queries_[i]; });
      if (found == per_query.end()) {
        per_query.push_back({queries_[i], {}});
        found = per_query.end() - 1;
      }
      found->second.push_back(wall_ms_[i]);
    }
    std::vector<std::pair<double, const std::string*>> medians;
    for (const auto& [query, times] : per_query) medians.push_back({percentile(times, 0.5), query});
    std::sort(medians.begin(), medians.end(), std::greater<>());
    std::fprintf(stderr, "%s, the slowest queries (median ms):\n", name_.c_str());
    for (size_t i = 0; i < medians.size() && i < static_cast<size_t>(n); ++i) {
      std::fprintf(stderr, "  %8.3f  %s\n", medians[i].first, medians[i].second->c_str());
    }
  }

  std::string name_;
  std::vector<double> wall_ms_, cpu_ms_;
  std::vector<const std::string*> queries_;
};

// Times `call` on every case per iteration, each answer then read by `check` (untimed): the
// number of hits, or why the answer is wrong.
template <typename Call, typename Check>
void time_calls(benchmark::State& state, std::string name, const std::vector<SearchCase>& cases,
                Call&& call, Check&& check) {
  CallTimes times(std::move(name));
  uint64_t hits = 0, empty = 0;
  for (auto _ : state) {
    for (const SearchCase& c : cases) {
      std::expected<size_t, std::string> found =
          check(times.time(c.query, [&] { return call(c); }), c);
      if (!found) {
        fail(state, c.query + ": " + found.error());
        return;
      }
      hits += *found;
      empty += *found == 0 ? 1 : 0;
    }
  }
  const double calls = static_cast<double>(std::max<size_t>(times.calls(), 1));
  times.report(state);
  state.counters["hits_per_call"] = static_cast<double>(hits) / calls;
  state.counters["no_hit_share"] = static_cast<double>(empty) / calls;
}

// The same where `call` itself returns the number of hits or an error text.
template <typename Call>
void time_calls(benchmark::State& state, std::string name, const std::vector<SearchCase>& cases,
                Call&& call) {
  time_calls(state, std::move(name), cases, std::forward<Call>(call),
             [](std::expected<size_t, std::string> found, const SearchCase&) { return found; });
}

// One search as the command "search_hybrid" runs it: its number of hits, or the error (also when
// the number is not the independent count's).
std::expected<size_t, std::string> command_search(const SearchCase& c) {
  auto found =
      index::search_hybrid(bench_index().parts().caches.indexes, index::engine_query_runner(),
                           c.query, c.course, std::nullopt, c.include);
  if (!found) return std::unexpected(found.error());
  benchmark::DoNotOptimize(index::to_json(*found).dump());
  if (found->size() != c.expected) {
    return std::unexpected(
        fmt::format("{} hits, {} by the independent count", found->size(), c.expected));
  }
  return found->size();
}

// The markers the window's search is to give for a query after `indexed` hits of the index: the
// generator writes the same four markers into every session. A marker matches a quoted phrase
// found among the words of its label and note, or any one word of other queries.
size_t expected_markers(const std::string& query, size_t indexed) {
  std::string lower = query;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Strings needles;
  if (lower.size() > 1 && lower.front() == '"' && lower.back() == '"') {
    needles.push_back(" " + lower.substr(1, lower.size() - 2) + " ");
  } else {
    for (size_t at = 0; at < lower.size();) {
      const size_t end = std::min(lower.find(' ', at), lower.size());
      if (end > at) needles.push_back(" " + lower.substr(at, end - at) + " ");
      at = end + 1;
    }
  }
  size_t per_session = 0;
  for (int k = 0; k < bench_lecture::kMarkers; ++k) {
    const std::string text =
        k % 2 == 0 ? " exam revise this slide " : " important ask in office hours ";
    if (std::any_of(needles.begin(), needles.end(),
                    [&](const std::string& n) { return text.find(n) != std::string::npos; }))
      ++per_session;
  }
  const size_t all = per_session * static_cast<size_t>(session_count());
  return std::min(all, index::kDefaultTopK - std::min<size_t>(indexed, index::kDefaultTopK));
}

// One search as the command "search_hybrid" runs it for the page with its default sources.
std::expected<size_t, std::string> window_search(const SearchCase& c) {
  auto found = bench_index().desktop_index().search_library(
      {.query = c.query, .course = c.course, .top_k = std::nullopt, .include = c.include});
  if (!found) return std::unexpected(found.error());
  benchmark::DoNotOptimize(index::to_json(*found).dump());
  if (found->indexed.size() != c.expected) {
    return std::unexpected(
        fmt::format("{} hits, {} by the independent count", found->indexed.size(), c.expected));
  }
  if (const size_t want = expected_markers(c.query, c.expected); found->markers.size() != want) {
    return std::unexpected(
        fmt::format("{} markers, {} by the independent count", found->markers.size(), want));
  }
  return found->indexed.size() + found->markers.size();
}

void BM_WindowSearch(benchmark::State& state, const std::string& kind) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  if (kind != "markers") {
    time_calls(state, "BM_WindowSearch/" + kind, library->cases(kind), window_search);
    return;
  }
  // The one-word queries with "Markers" the only kind ticked: the lists alone, the index not asked.
  std::vector<SearchCase> cases = library->cases("one_word");
  for (SearchCase& c : cases) {
    c.include = Strings{"marker"};
    c.expected = 0;
  }
  time_calls(state, "BM_WindowSearch/markers", cases, window_search);
}

void BM_Search(benchmark::State& state, const std::string& kind) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  time_calls(state, "BM_Search/" + kind, library->cases(kind), command_search);
}

void BM_FirstSearch(benchmark::State& state, const std::string& kind) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  time_calls(state, "BM_FirstSearch/" + kind, library->cases(kind),
             [](const SearchCase& c) -> std::expected<size_t, std::string> {
               bench_index().parts().caches.indexes.release();
               return command_search(c);
             });
}

// The query alone, as search_hybrid runs it (parsed, narrowed by the filter's terms, the best 40
// collected), over one searcher kept for the whole run: what a kind costs beyond making sure the
// kept index is still the current one, parsing, and fetching the hits.
void BM_Collect(benchmark::State& state, const std::string& kind) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  auto opened = index::open_or_create_index();
  if (!opened) {
    fail(state, opened.error());
    return;
  }
  auto reader = opened->index.reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  if (!reader) {
    fail(state, reader.error().to_string());
    return;
  }
  const kestrow::search::core::Searcher searcher = reader->searcher();
  const auto parser = kestrow::search::query::query_parser::QueryParser::for_index(
      opened->index, {opened->fields.text});
  std::vector<kestrow::search::query::BoxedQuery> queries;
  const std::vector<SearchCase>& cases = library->cases(kind);
  for (const SearchCase& c : cases) {
    auto parsed = parser.parse_query(c.query);
    if (!parsed) {
      fail(state, parsed.error().to_string());
      return;
    }
    const auto filter = index::HitFilter::from_request(c.course, std::nullopt, c.include);
    index::TermGroups groups = filter.term_groups(opened->fields);
    if (groups.empty()) {
      queries.push_back(std::move(*parsed));
    } else {
      queries.push_back(
          std::make_unique<index::FilteredQuery>(std::move(*parsed), std::move(groups)));
    }
  }
  const auto collector =
      kestrow::TopDocs::with_limit(2 * index::kDefaultTopK).with_exact_threshold();
  CallTimes times("BM_Collect/" + kind);
  for (auto _ : state) {
    for (size_t k = 0; k < queries.size(); ++k) {
      auto top =
          times.time(cases[k].query, [&] { return searcher.search(*queries[k], collector); });
      if (!top) {
        fail(state, top.error().to_string());
        return;
      }
      benchmark::DoNotOptimize(top);
    }
  }
  times.report(state);
}

void BM_SearchSessions(benchmark::State& state) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  // Every fourth one-word query: 50 calls per iteration.
  std::vector<SearchCase> cases;
  const auto& words = library->cases("one_word");
  for (size_t k = 0; k < words.size(); k += 4) cases.push_back(words[k]);
  time_calls(state, "BM_SearchSessions", cases,
             [](const SearchCase& c) -> std::expected<size_t, std::string> {
               auto found = marrowby_mcp::search_sessions_text(
                   marrowby_mcp::Json{{"query", c.query}}, bench_search(), bench_markers());
               if (!found) return std::unexpected(found.error());
               auto parsed = marrowby_mcp::Json::parse(*found, nullptr, false);
               if (!parsed.is_array()) return std::unexpected(std::string("not an array of hits"));
               return parsed.size();
             });
}

// Appends a note and a transcript line of words the corpus never uses (so that no query's count
// of hits changes) to the event log of the session numbered `s`.
void change_session(int s) {
  const fs::path log = fs::path(::getenv("HOME")) / "Marrowby" /
                       bench_lecture::course_name(s % bench_lecture::course_count()) /
                       ("session-" + std::to_string(s)) / "events.jsonl";
  std::FILE* f = std::fopen(log.c_str(), "ab");
  if (f == nullptr) return;
  const std::string lines = fmt::format(
      "{{\"t\":\"transcript\",\"text\":\"qxupdate line {0}\",\"timestamp_ms\":{0}}}\n"
      "{{\"t\":\"slide_annotation\",\"annotation_id\":\"qx{0}\",\"kind\":\"text\","
      "\"geometry\":{{\"content\":\"qxupdate note {0}\"}}}}\n",
      s);
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
}

// An index that updates can start from: one built before updates existed is rebuilt once.
bool ready_for_updates(benchmark::State& state) {
  auto first = index::update_search_index(index::engine_writer_factory(), nullptr);
  if (!first && first.error() == index::kNeedsRebuildText) {
    first = index::build_search_index(index::engine_writer_factory(), nullptr);
  }
  if (!first) fail(state, first.error());
  return first.has_value();
}

// One changed session taken in by update_search_index, as the window runs it after a note: the
// check of every session's files, the session's chunks deleted and added again, the commit, the
// manifest and the record of sources. Each iteration changes another session.
void BM_UpdateOneSession(benchmark::State& state) {
  Library* library = built_library(state);
  if (library == nullptr || !ready_for_updates(state)) return;
  int s = 0;
  uint64_t taken_in = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_session(s);
    s = (s + 37) % session_count();
    state.ResumeTiming();
    std::optional<uint64_t> sessions;
    auto status = index::update_search_index(
        index::engine_writer_factory(), [&](const index::BuildProgress& p) { sessions = p.total; });
    if (!status) {
      fail(state, status.error());
      return;
    }
    taken_in += sessions.value_or(0);
  }
  state.counters["sessions_per_update"] =
      static_cast<double>(taken_in) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// The one-word searches of the command while updates, one after the other, take in a changed
// session each: what typing in the search box meets while the index follows the library.
void BM_SearchDuringUpdates(benchmark::State& state) {
  Library* library = built_library(state);
  if (library == nullptr || !ready_for_updates(state)) return;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> updates{0};
  std::string update_error;
  std::thread updater([&] {
    for (int s = 11; !stop.load(); s = (s + 53) % session_count()) {
      change_session(s);
      auto status = index::update_search_index(index::engine_writer_factory(), nullptr);
      if (!status) {
        update_error = status.error();
        return;
      }
      ++updates;
    }
  });
  time_calls(state, "BM_SearchDuringUpdates", library->cases("one_word"), command_search);
  stop = true;
  updater.join();
  if (!update_error.empty()) fail(state, "update: " + update_error);
  state.counters["updates"] = static_cast<double>(updates.load());
}

// The sessions BM_AssistantSearch and BM_MemoryPart change behind the index, spread over courses.
int changed_session(int k) { return (k * 97 + 5) % session_count(); }

// One call of an assistant's search tool as the running server answers it (in this process, its
// live index and kept record kept between calls, as in marrowby-mcp), held against the independent
// count: "search_transcripts" with the one-word queries narrowed to transcripts, "search_sessions"
// with its default sources (the index's hits, then the markers the query matches).
// The reply of one of the assistant's search tools to the case's query, as the running server
// answers it.
std::expected<std::string, std::string> assistant_reply(const std::string& tool,
                                                        const SearchCase& c) {
  const marrowby_mcp::Json args{{"query", c.query}};
  return tool == "search_transcripts"
             ? marrowby_mcp::search_transcripts_text(args, bench_search())
             : marrowby_mcp::search_sessions_text(args, bench_search(), bench_markers());
}

// The number of hits in a search tool's reply, or why it is wrong (also when the hits the index
// gave are not the independent count's).
std::expected<size_t, std::string> reply_hits(const std::expected<std::string, std::string>& found,
                                              const SearchCase& c) {
  if (!found) return std::unexpected(found.error());
  auto parsed = marrowby_mcp::Json::parse(*found, nullptr, false);
  if (!parsed.is_array()) return std::unexpected(std::string("not an array of hits"));
  size_t indexed = 0;
  for (const auto& hit : parsed) indexed += hit.value("source", "") == "marker" ? 0 : 1;
  if (indexed != c.expected) {
    return std::unexpected(
        fmt::format("{} hits, {} by the independent count", indexed, c.expected));
  }
  return parsed.size();
}

// The assistant's search tools at 2,000 sessions with `changed` sessions (the argument) changed
// behind the index since it was last brought up to date, as when the window has not caught up or
// is closed: each changed session is read into memory by the first call and kept for the rest.
// The first call is timed apart (first_call_ms); the percentiles are of the calls after it. The
// bare engine's time for the same queries is BM_Collect/transcripts and BM_Collect/one_word.
void BM_AssistantSearch(benchmark::State& state, const std::string& tool) {
  Library* library = built_library(state);
  if (library == nullptr || !ready_for_updates(state)) return;
  const int changed = static_cast<int>(state.range(0));
  for (int k = 0; k < changed; ++k) change_session(changed_session(k));
  const std::vector<SearchCase>& cases =
      library->cases(tool == "search_transcripts" ? "transcripts" : "one_word");
  if (cases.empty()) return;
  const auto first_start = std::chrono::steady_clock::now();
  if (auto first = reply_hits(assistant_reply(tool, cases.front()), cases.front()); !first) {
    fail(state, cases.front().query + ": " + first.error());
    return;
  }
  state.counters["first_call_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start)
          .count();
  time_calls(
      state, "BM_AssistantSearch/" + tool, cases,
      [&](const SearchCase& c) { return assistant_reply(tool, c); }, reply_hits);
  const auto figures = index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures();
  state.counters["memory_sessions"] = static_cast<double>(figures.sessions);
  state.counters["memory_MiB"] = static_cast<double>(figures.bytes) / (1024.0 * 1024.0);
}

// "search_sessions" with its default sources (`markers`) or with the four sources of the index
// alone, as the running server answers it, over every fourth one-word query ("words", where the
// index mostly gives the 20 hits and the markers are not looked at) and over 50 words that no
// passage or marker holds ("unheard", where every course's markers are matched after the index's
// empty answer): what the markers add to the index's answer, however many courses.
void BM_SessionsMarkers(benchmark::State& state, const std::string& set, bool markers) {
  Library* library = built_library(state);
  if (library == nullptr) return;
  std::vector<SearchCase> cases;
  if (set == "words") {
    const auto& words = library->cases("one_word");
    for (size_t k = 0; k < words.size(); k += 4) cases.push_back(words[k]);
  } else {
    for (int k = 0; k < 50; ++k)
      cases.push_back({.query = fmt::format("qxunheard{}", k),
                       .course = std::nullopt,
                       .include = std::nullopt,
                       .expected = 0});
  }
  const std::string name = "BM_SessionsMarkers/" + set + (markers ? "/default" : "/index_only");
  time_calls(
      state, name, cases,
      [&](const SearchCase& c) {
        marrowby_mcp::Json args{{"query", c.query}};
        if (!markers) args["include"] = {"transcript", "slide", "highlight", "note"};
        return marrowby_mcp::search_sessions_text(args, bench_search(), bench_markers());
      },
      reply_hits);
  state.counters["courses"] = bench_lecture::course_count();
  state.counters["marker_segments_made"] = static_cast<double>(bench_markers().segments().made());
}

// What the in-memory part holds with `changed` sessions (the argument) changed behind the index:
// their segments' bytes and chunks once one search read them in, and how long that search took.
void BM_MemoryPart(benchmark::State& state) {
  Library* library = built_library(state);
  if (library == nullptr || !ready_for_updates(state)) return;
  const int changed = static_cast<int>(state.range(0));
  for (int k = 0; k < changed; ++k) change_session(changed_session(k));
  const SearchCase& c = library->cases("transcripts").front();
  for (auto _ : state) {
    if (auto found = reply_hits(assistant_reply("search_transcripts", c), c); !found) {
      fail(state, c.query + ": " + found.error());
      return;
    }
  }
  const auto figures = index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures();
  state.counters["memory_sessions"] = static_cast<double>(figures.sessions);
  state.counters["memory_chunks"] = static_cast<double>(figures.chunks);
  state.counters["memory_MiB"] = static_cast<double>(figures.bytes) / (1024.0 * 1024.0);
  state.counters["process_MiB"] = static_cast<double>(figures.memory) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Rebuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// One search benchmark per query kind, in this order.
const bool kSearchesRegistered = [] {
  for (const char* kind : {"one_word", "two_words", "phrase", "course", "slides",
                           "notes_highlights", "transcripts", "long_words"}) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + kind).c_str(), BM_Search,
                                 std::string(kind))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const char* kind : {"one_word", "two_words", "phrase", "long_words", "markers"}) {
    benchmark::RegisterBenchmark((std::string("BM_WindowSearch/") + kind).c_str(), BM_WindowSearch,
                                 std::string(kind))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const char* kind : {"one_word", "two_words", "phrase"}) {
    benchmark::RegisterBenchmark((std::string("BM_FirstSearch/") + kind).c_str(), BM_FirstSearch,
                                 std::string(kind))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const char* kind :
       {"one_word", "two_words", "phrase", "course", "slides", "notes_highlights", "transcripts"}) {
    benchmark::RegisterBenchmark((std::string("BM_Collect/") + kind).c_str(), BM_Collect,
                                 std::string(kind))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();
BENCHMARK(BM_SearchSessions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AssistantSearch, search_transcripts, std::string("search_transcripts"))
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AssistantSearch, search_sessions, std::string("search_sessions"))
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
const bool kSessionsMarkersRegistered = [] {
  for (const char* set : {"words", "unheard"}) {
    for (bool markers : {true, false}) {
      const std::string name =
          std::string("BM_SessionsMarkers/") + set + (markers ? "/default" : "/index_only");
      benchmark::RegisterBenchmark(name.c_str(), BM_SessionsMarkers, std::string(set), markers)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();
BENCHMARK(BM_MemoryPart)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UpdateOneSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchDuringUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Google Benchmark's own main, with an exit status of 1 when a benchmark failed (a wrong number of
// hits among them).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
