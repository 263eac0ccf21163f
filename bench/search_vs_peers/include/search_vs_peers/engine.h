#pragma once
// One search engine under comparison. An engine builds its index of a corpus in a folder of its own
// and then answers queries with its best hits, best first, each with the engine's own score (higher
// is better; scores of different engines are not comparable). Everything runs on the calling
// thread.
//
// Every engine indexes the terms that the "default" pipeline gives (lower-cased words, no
// stemming): Kestrow through its own pipeline, the peers through the benchmarks' independent
// tokenizer (bench_corpus/plain_tokenizer.h), against which every answer is checked, stores each document's text, and ranks with BM25 (k1 = 1.2, b = 0.75) as far as it
// lets those be chosen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/query.h"
#include "bench_corpus/reference_index.h"

namespace search_vs_peers {

struct Hit {
  uint32_t doc;  // ordinal in the corpus
  double score;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Shown in the table, with the engine's version.
  virtual std::string name() const = 0;
  // How the engine counts positions in a phrase (a dropped long token leaves a gap or not).
  virtual bench_corpus::Positions positions() const = 0;
  // The document lengths its BM25 uses.
  virtual bench_corpus::Lengths lengths() const { return bench_corpus::Lengths::Exact; }

  // Indexes every document of `corpus` into `dir`, an existing empty folder, including the engine's
  // own finishing step (commit, merge, compaction); the index on disk is complete and open for
  // searching when it returns.
  virtual std::expected<void, std::string> build(const bench_corpus::Corpus& corpus,
                                                 const std::filesystem::path& dir) = 0;

  // Brings the finished index to the size it keeps on disk, after the timed build: what an engine
  // would do once, at leisure, before the index is put to use (FTS5 gives back the pages that its
  // merge freed). The size column is taken after it.
  virtual std::expected<void, std::string> settle() { return {}; }

  // After the size is taken, untimed: readies the index that the answers come from. An engine
  // timed with a tokenizer of its own (FTS5's unicode61, as its users run it) builds here a second
  // index fed the benchmarks' tokenizer, so that every answer can be held against the reference.
  virtual std::expected<void, std::string> prepare_answers(const bench_corpus::Corpus&) {
    return {};
  }

  // Replaces `hits` with the engine's `k` best documents for `query`.
  virtual std::expected<void, std::string> search(const bench_corpus::Query& query, size_t k,
                                                  std::vector<Hit>& hits) = 0;
};

}  // namespace search_vs_peers
