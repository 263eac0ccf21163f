// Phrase, phrase-prefix, fuzzy and term-set queries over the KJV and linux-doc corpora, each run
// with top-10 collection and with `count`, and the query parser's rate on a mixed set of query
// texts. Queries per second.
//
// Setup (not timed): every line of the corpus is one document, added through the index writer
// (3 threads, 50 MB) into a RAM directory and committed once. The queries are drawn from the
// corpus's reference index with a fixed seed: phrases of 2 and 3 consecutive tokens (run with slop
// 0 and 2), phrase prefixes (a word, then the first 2 to 4 letters of the word after it), fuzzy
// words of 4 letters or more (distance 1 and 2, transposition as one edit or as two) and sets of 2
// to 4 terms. Before the first run, the exact phrases' counts are checked against the reference
// index; a difference fails the benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/once_per_corpus.h"
#include "bench_corpus/query_generator.h"
#include "bench_corpus/reference_index.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/fuzzy_term_query.h"
#include "kestrow/search/query/phrase_prefix_query.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "kestrow/search/query/term_set_query.h"

namespace {

using namespace kestrow;
using documents::schema::Term;
using search::query::BoxedQuery;

// The query generator is asked for this many queries per kind. It also caps the fuzzy words and
// sets the number of parser texts: 2 * 100 = 200, or 25 of each of the eight shapes.
constexpr size_t kPerKind = 100;
// Seeds both the query generator and the random stream in draw_queries, so changing it changes
// every query set and makes timings incomparable with earlier runs.
constexpr uint64_t kSeed = 20240611;

// Everything the benchmarks of one corpus share. When error is not empty the optionals may still
// be unset, so a benchmark must test error before it dereferences index or searcher.
struct Bench {
  std::optional<handle::index::Index> index;
  std::optional<Searcher> searcher;
  // Set by index_corpus and read when terms are made, so no query can be built before the schema
  // is.
  documents::schema::Field body;
  // Per query set name ("phrase2/slop0", "fuzzy/d1/t", ...): the queries.
  std::map<std::string, std::vector<BoxedQuery>> queries;
  std::vector<std::string> parser_texts;
  // Empty means that setup and the phrase check both succeeded.
  std::string error;
};

// Fills b.body and b.index and returns a searcher over the committed documents. The first failure
// ends the work and is handed back as the error.
Result<Searcher> index_corpus(Bench& b, const bench_corpus::Corpus& corpus) {
  documents::schema::SchemaBuilder builder;
  documents::schema::TextOptions text;
  // Phrase and phrase-prefix queries compare word positions, so frequencies alone would not be
  // enough here.
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  b.body = builder.add_text_field("body", text);
  // Holds the document's number in the corpus, starting at 0. The parser texts with "line:[... TO
  // ...}" need this field in the schema.
  documents::schema::NumericOptions line_options;
  line_options.indexed = true;
  line_options.fast = true;
  const documents::schema::Field line =
      builder.add_field({"line", documents::schema::FieldType::u64(line_options)});
  auto index = handle::index::IndexBuilder()
                   .schema(std::move(builder).build())
                   .create(std::make_unique<files::directory::RamDirectory>());
  if (!index) return std::unexpected(std::move(index.error()));
  b.index.emplace(std::move(*index));
  {
    // The writer lives only in this inner block, so it is gone before the reader is opened. The
    // budget is 50 * 1024 * 1024 bytes.
    auto writer = b.index->writer(3, 52'428'800);
    if (!writer) return std::unexpected(std::move(writer.error()));
    for (size_t i = 0; i < corpus.documents.size(); ++i) {
      documents::schema::KestrowDocument d;
      d.add_text(b.body, corpus.documents[i]);
      d.add_u64(line, i);
      if (auto r = writer->add_document(std::move(d)); !r) return std::unexpected(r.error());
    }
    if (auto r = writer->commit(); !r) return std::unexpected(r.error());
  }
  // Opened after the commit, so that the searcher sees the documents. Nothing is written later, so
  // manual refresh is enough and one searcher serves every run.
  auto reader = b.index->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->searcher();
}

// Only words of ASCII letters make prefixes of whole letters and fuzzy texts a user would type.
bool ascii_letters(const std::string& word) {
  for (char c : word) {
    // Only lower-case letters pass; digits, capitals and bytes of multi-byte characters fail.
    // Cutting an accepted word at any byte therefore leaves whole letters. An empty word would
    // pass, so callers that need a length test it themselves.
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Sorts the generated queries into the named sets in one pass, then builds the fuzzy sets and the
// parser texts. It needs b.body to be set already.
void draw_queries(Bench& b, const bench_corpus::ReferenceIndex& reference,
                  const std::vector<bench_corpus::Query>& generated) {
  using bench_corpus::QueryKind;
  // One stream serves the prefix lengths first and the parser texts after them, so an extra draw
  // anywhere shifts everything drawn later.
  std::mt19937_64 rng(kSeed);
  auto text_term = [&](const std::string& t) { return Term::from_field_text(b.body, t); };
  auto phrase_terms = [&](const std::vector<std::string>& words) {
    search::query::PhraseTerms terms;
    // The size before insertion is the word's offset in the phrase: 0 for the first word, 1 for
    // the second, and so on.
    for (const std::string& w : words) terms.emplace_back(terms.size(), text_term(w));
    return terms;
  };
  std::vector<std::string> fuzzy_words;
  for (const bench_corpus::Query& q : generated) {
    if (bench_corpus::is_phrase(q.kind)) {
      const std::string kind = q.kind == QueryKind::Phrase2 ? "phrase2" : "phrase3";
      // Each phrase goes into both slop sets in the order generated. check_phrases relies on that
      // order to pair a query with its source.
      for (uint32_t slop : {0u, 2u}) {
        b.queries[kind + "/slop" + std::to_string(slop)].push_back(
            std::make_unique<search::query::PhraseQuery>(phrase_terms(q.terms), slop));
      }
    }
    // A two-word phrase also serves as a prefix query if its second word can be cut to at least
    // two whole letters.
    if (q.kind == QueryKind::Phrase2 && q.terms[1].size() >= 2 && ascii_letters(q.terms[1])) {
      // The draw gives 2, 3 or 4, limited by the word's length: a three-letter word with a draw of
      // 4 keeps its 3 letters.
      const size_t letters = std::min<size_t>(q.terms[1].size(), 2 + rng() % 3);
      b.queries["phrase_prefix"].push_back(std::make_unique<search::query::PhrasePrefixQuery>(
          phrase_terms({q.terms[0], q.terms[1].substr(0, letters)})));
    }
    if (q.kind == QueryKind::Or) {
      std::vector<Term> terms;
      for (const std::string& t : q.terms) terms.push_back(text_term(t));
      b.queries["term_set"].push_back(
          std::make_unique<search::query::TermSetQuery>(std::move(terms)));
    }
    // Words are only collected here, because all four fuzzy sets below are built from the same
    // list. Their times then differ by distance and transposition, not by vocabulary.
    if (q.kind == QueryKind::Term && q.terms[0].size() >= 4 && ascii_letters(q.terms[0]) &&
        fuzzy_words.size() < kPerKind) {
      fuzzy_words.push_back(q.terms[0]);
    }
  }
  for (uint8_t distance : {1, 2}) {
    for (bool transposition : {true, false}) {
      // Gives the keys "fuzzy/d1/t", "fuzzy/d1/n", "fuzzy/d2/t" and "fuzzy/d2/n", which must match
      // the names in register_all.
      auto& set = b.queries["fuzzy/d" + std::to_string(distance) + (transposition ? "/t" : "/n")];
      for (const std::string& w : fuzzy_words) {
        set.push_back(
            std::make_unique<search::query::FuzzyTermQuery>(text_term(w), distance, transposition));
      }
    }
  }

  // Parser texts: words, phrases, fields, ranges, sets and boolean operators, in turn.
  auto word = [&] {
    const auto by_frequency = reference.terms_by_frequency();
    // The common words and the tail alike: a rank drawn from the whole vocabulary.
    return reference.term(by_frequency[rng() % by_frequency.size()]);
  };
  const uint64_t lines = reference.num_docs();
  for (size_t i = 0; i < 2 * kPerKind; ++i) {
    std::string t;
    switch (i % 8) {
      case 0:
        t = word() + " " + word() + " " + word();
        break;
      case 1:
        t = "\"" + word() + " " + word() + "\"";
        break;
      case 2:
        t = "body:" + word() + " AND body:" + word();
        break;
      case 3: {
        // The width is 0 to 999, so the upper end can equal the lower one or lie past the last
        // line.
        const uint64_t from = rng() % lines;
        t = word() + " AND line:[" + std::to_string(from) + " TO " +
            std::to_string(from + rng() % 1000) + "}";
        break;
      }
      case 4:
        t = "+" + word() + " -" + word() + " " + word();
        break;
      case 5:
        t = "(" + word() + " OR " + word() + ") AND \"" + word() + " " + word() + "\"~2";
        break;
      case 6: {
        // Drawn into a variable because the same word is both tested and cut. A word of other
        // characters stays whole, as a cut after two bytes could split a character.
        const std::string last = word();
        t = word() + "^2 \"" + word() + " " + (ascii_letters(last) ? last.substr(0, 2) : last) +
            "\"*";
        break;
      }
      default:
        // The two ends of the range are drawn independently, so the first may sort after the
        // second.
        t = "body: IN [" + word() + " " + word() + " " + word() + "] OR body:[" + word() + " TO " +
            word() + "]";
        break;
    }
    b.parser_texts.push_back(std::move(t));
  }
}

// The exact phrases must count what the reference index counts.
std::string check_phrases(const Bench& b, const bench_corpus::ReferenceIndex& reference,
                          const std::vector<bench_corpus::Query>& generated) {
  // Counts the phrases already checked per set. The third two-word phrase finds 2 here and is
  // compared with element 2 of "phrase2/slop0".
  std::map<std::string, size_t> seen;
  for (const bench_corpus::Query& q : generated) {
    if (!bench_corpus::is_phrase(q.kind)) continue;
    const std::string set =
        q.kind == bench_corpus::QueryKind::Phrase2 ? "phrase2/slop0" : "phrase3/slop0";
    const auto& query = *b.queries.at(set).at(seen[set]++);
    auto count = query.count(*b.searcher);
    const size_t expected = reference.count_matches(q, SIZE_MAX, bench_corpus::Positions::WithGaps);
    if (!count) return count.error().to_string();
    if (*count != expected) {
      return "phrase \"" + bench_corpus::query_text(q) + "\" counts " + std::to_string(*count) +
             ", the reference index " + std::to_string(expected);
    }
  }
  return "";
}

// Runs the setup in the order its steps depend on each other: index, searcher, queries, check. It
// returns a Bench even on failure, with the reason in error, so the benchmarks can report it.
std::unique_ptr<Bench> build(const std::string& corpus_name) {
  auto out = std::make_unique<Bench>();
  auto corpus = bench_corpus::load_by_name(corpus_name);
  if (!corpus) {
    out->error = corpus.error() + " (scripts/bench installs the corpora)";
    return out;
  }
  auto searcher = index_corpus(*out, *corpus);
  if (!searcher) {
    out->error = searcher.error().to_string();
    return out;
  }
  out->searcher.emplace(std::move(*searcher));
  const bench_corpus::ReferenceIndex reference(*corpus);
  auto generated = bench_corpus::generate_queries(reference, {.per_kind = kPerKind, .seed = kSeed});
  if (!generated) {
    out->error = generated.error();
    return out;
  }
  draw_queries(*out, reference, *generated);
  out->error = check_phrases(*out, reference, *generated);
  return out;
}

// Called before the timing loop, which keeps the setup out of the measured time.
Bench& bench_for(const std::string& corpus) {
  return bench_corpus::once_per_corpus<Bench>(corpus, build);
}

// One iteration runs the whole set once, so the reported time is for a pass over the set while the
// item rate is in queries.
void run_queries(benchmark::State& state, const std::string& corpus, const std::string& set,
                 bool count) {
  Bench& b = bench_for(corpus);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  // An unknown name would create an empty set here rather than fail; the divisions below use at
  // least 1 for that reason.
  const auto& queries = b.queries[set];
  const TopDocs top = TopDocs::with_limit(10);
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const BoxedQuery& q : queries) {
      if (count) {
        auto n = q->count(*b.searcher);
        if (!n) {
          state.SkipWithError(n.error().to_string().c_str());
          return;
        }
        hits += *n;
      } else {
        auto found = b.searcher->search(*q, top);
        if (!found) {
          state.SkipWithError(found.error().to_string().c_str());
          return;
        }
        hits += found->size();
      }
    }
  }
  // Keeps the sum in use, so the compiler cannot drop the work that produced it.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.counters["queries"] = static_cast<double>(queries.size());
  // Hits per query and pass: the mean top-10 size, or the mean number of matches.
  state.counters["hits"] = static_cast<double>(hits) /
                           static_cast<double>(std::max<size_t>(1, state.iterations())) /
                           static_cast<double>(std::max<size_t>(1, queries.size()));
}

void run_parser(benchmark::State& state, const std::string& corpus) {
  Bench& b = bench_for(corpus);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  // Words without a field name are looked up in body.
  const auto parser = search::query::query_parser::QueryParser::for_index(*b.index, {b.body});
  // Parses each text once before timing. A text that is rejected stops the benchmark, so the timed
  // loop can ignore the results.
  for (const std::string& t : b.parser_texts) {
    if (auto q = parser.parse_query(t); !q) {
      state.SkipWithError((t + ": " + q.error().to_string()).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const std::string& t : b.parser_texts) benchmark::DoNotOptimize(parser.parse_query(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.parser_texts.size()));
  state.counters["queries"] = static_cast<double>(b.parser_texts.size());
}

void register_all() {
  for (const char* corpus : {"kjv", "linux-doc"}) {
    // These names are the keys filled by draw_queries, and each also becomes part of the
    // benchmark's name, as in "Queries/kjv/fuzzy/d1/t/count".
    for (const char* set :
         {"phrase2/slop0", "phrase2/slop2", "phrase3/slop0", "phrase3/slop2", "phrase_prefix",
          "fuzzy/d1/t", "fuzzy/d1/n", "fuzzy/d2/t", "fuzzy/d2/n", "term_set"}) {
      for (bool count : {false, true}) {
        const std::string name =
            std::string("Queries/") + corpus + "/" + set + (count ? "/count" : "/top10");
        // Captures by value, because the loop variables are gone by the time the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
          run_queries(s, corpus, set, count);
        })->Unit(benchmark::kMillisecond);
      }
    }
    benchmark::RegisterBenchmark((std::string("Queries/") + corpus + "/parser").c_str(),
                                 [=](benchmark::State& s) { run_parser(s, corpus); })
        ->Unit(benchmark::kMicrosecond);
  }
}

// The initializer registers the benchmarks during static initialization; the comma expression only
// supplies a value. No corpus is loaded until a benchmark runs.
const int registered = (register_all(), 0);

}  // namespace
