#pragma once
// The engines of the comparison, in the order of the table: Kestrow with one, two and three
// indexing threads, then its two peers.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search_vs_peers/engine.h"

namespace search_vs_peers {

struct EngineFactory {
  std::string id;  // short name for benchmark names and --benchmark_filter: "xapian", "fts5"
  std::function<std::unique_ptr<Engine>()> make;
};

// Xapian 1.4: terms with positions from the benchmarks' own tokenizer, BM25Weight(k1 1.2, k2 0, k3 1, b
// 0.75, min_normlen 0), written without syncing (DB_NO_SYNC), one commit, compacted after it.
std::unique_ptr<Engine> make_xapian_engine();

// SQLite FTS5: timed with its own unicode61 tokenizer, loaded as a bulk load (journal_mode OFF,
// synchronous OFF, one transaction that ends with 'optimize'); vacuumed when settled, outside the
// timed build. Its answers come from a second table, loaded untimed the same way, tokenized by the
// benchmarks' own tokenizer registered as an FTS5 tokenizer, ranked by bm25() (k1 1.2, b 0.75 built
// in).
std::unique_ptr<Engine> make_fts5_engine();

// Kestrow: the "default" pipeline with frequencies and positions, BM25 (k1 1.2, b 0.75), indexed
// with `threads` indexing threads.
std::unique_ptr<Engine> make_kestrow_engine(size_t threads);

std::vector<EngineFactory> engine_factories();

}  // namespace search_vs_peers
