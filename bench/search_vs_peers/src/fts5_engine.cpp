// SQLite FTS5 as a peer: one table with one column. The timed build splits it with FTS5's own
// `unicode61` tokenizer, as its users run it. The answers come from a second table, loaded after
// the timing, split by the benchmarks' own tokenizer (the words the engine's "default" pipeline
// should give) registered as the FTS5 tokenizer "marrowby_default" (for documents and for query
// strings alike), ranked by bm25(), whose k1 = 1.2 and b = 0.75 are built in. FTS5 numbers the
// tokens it is given, so a token that the tokenizer drops leaves no gap in its positions.
#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <new>

#include "bench_corpus/plain_tokenizer.h"
#include "search_vs_peers/engines.h"

namespace search_vs_peers {

namespace {

using bench_corpus::Query;
using bench_corpus::QueryKind;

constexpr const char* kTokenizerName = "marrowby_default";

// ---- the benchmarks' tokenizer as an FTS5 tokenizer
// ------------------------------------------------
struct BenchTokenizer {
  bench_corpus::PlainTokenizer tokenizer;
};

int tokenizer_create(void*, const char**, int n_args, Fts5Tokenizer** out) {
  if (n_args != 0) return SQLITE_ERROR;
  auto* t = new (std::nothrow) BenchTokenizer();
  if (!t) return SQLITE_NOMEM;
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer* t) { delete reinterpret_cast<BenchTokenizer*>(t); }

int tokenizer_tokenize(Fts5Tokenizer* t, void* ctx, int, const char* text, int n_text,
                       int (*emit)(void*, int, const char*, int, int, int)) {
  int rc = SQLITE_OK;
  try {
    reinterpret_cast<BenchTokenizer*>(t)->tokenizer.tokenize(
        std::string_view(text, static_cast<size_t>(n_text)),
        [&](const bench_corpus::PlainToken& token) {
          rc = emit(ctx, 0, token.text.data(), static_cast<int>(token.text.size()),
                    static_cast<int>(token.offset_from), static_cast<int>(token.offset_to));
          return rc == SQLITE_OK;
        });
    if (rc != SQLITE_OK) return rc;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

fts5_tokenizer kBenchTokenizer = {&tokenizer_create, &tokenizer_delete, &tokenizer_tokenize};

// ---- connection helpers
// -----------------------------------------------------------------------------
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

std::string error_of(sqlite3* db, std::string_view step) {
  return fmt::format("fts5: {}: {}", step, sqlite3_errmsg(db));
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error_of(db, sql));
  return {};
}

std::expected<Stmt, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
    return std::unexpected(error_of(db, sql));
  return Stmt(s);
}

std::expected<void, std::string> register_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  auto stmt = prepare(db, "SELECT fts5(?1)");
  if (!stmt) return std::unexpected(stmt.error() + " (is SQLite built with FTS5?)");
  sqlite3_bind_pointer(stmt->get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt->get());
  if (!api || api->iVersion < 2) return std::unexpected("fts5: no FTS5 extension interface");
  if (api->xCreateTokenizer(api, kTokenizerName, nullptr, &kBenchTokenizer, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db, "registering the tokenizer"));
  }
  return {};
}

// A string of the FTS5 query language: a double-quoted string is one phrase of the tokens our
// tokenizer makes of it. Terms hold letters and digits only, but a quote is doubled all the same.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string match_expression(const Query& q) {
  std::string out;
  if (q.kind == QueryKind::Phrase2 || q.kind == QueryKind::Phrase3) {
    std::string phrase;
    for (const auto& t : q.terms) {
      if (!phrase.empty()) phrase += ' ';
      phrase += t;
    }
    append_quoted(out, phrase);
    return out;
  }
  const char* op = bench_corpus::is_conjunction(q.kind) ? " AND " : " OR ";
  for (size_t i = 0; i < q.terms.size(); ++i) {
    if (i > 0) out += op;
    append_quoted(out, q.terms[i]);
  }
  return out;
}

// Loads every document of the corpus into a new table `docs` of the database at `path`, split by
// `tokenize` (an FTS5 tokenize option), as SQLite's users set up a one-off bulk load: no rollback
// journal and no syncing (a crash means loading again from scratch), every row in one transaction
// that ends with 'optimize' (the table merged into one b-tree segment, the read-optimised form, as
// Xapian's index is compacted). No helper threads: the comparison runs every engine on one thread.
std::expected<Db, std::string> bulk_load(const std::filesystem::path& path, const char* tokenize,
                                         const bench_corpus::Corpus& corpus) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, "open"));
  if (std::string_view(tokenize) == kTokenizerName) {
    if (auto r = register_tokenizer(db.get()); !r) return std::unexpected(r.error());
  }
  for (const char* pragma :
       {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF", "PRAGMA threads = 0"}) {
    if (auto r = exec(db.get(), pragma); !r) return std::unexpected(r.error());
  }
  const std::string create =
      fmt::format("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = '{}')", tokenize);
  if (auto r = exec(db.get(), create.c_str()); !r) return std::unexpected(r.error());
  if (auto r = exec(db.get(), "BEGIN"); !r) return std::unexpected(r.error());
  auto insert = prepare(db.get(), "INSERT INTO docs(rowid, body) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  for (size_t i = 0; i < corpus.documents.size(); ++i) {
    const std::string& text = corpus.documents[i];
    sqlite3_bind_int64(insert->get(), 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(insert->get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert->get()) != SQLITE_DONE)
      return std::unexpected(error_of(db.get(), "insert"));
    sqlite3_reset(insert->get());
  }
  insert->reset();
  if (auto r = exec(db.get(), "INSERT INTO docs(docs) VALUES ('optimize')"); !r)
    return std::unexpected(r.error());
  if (auto r = exec(db.get(), "COMMIT"); !r) return std::unexpected(r.error());
  return db;
}

class Fts5Engine final : public Engine {
 public:
  std::string name() const override { return std::string("SQLite FTS5 ") + sqlite3_libversion(); }
  bench_corpus::Positions positions() const override { return bench_corpus::Positions::Contiguous; }

  // The timed build is FTS5 as its users run it, with its own default tokenizer.
  std::expected<void, std::string> build(const bench_corpus::Corpus& corpus,
                                         const std::filesystem::path& dir) override {
    search_.reset();
    answers_.reset();
    db_.reset();
    dir_ = dir;
    auto db = bulk_load(dir / "fts5.db", "unicode61", corpus);
    if (!db) return std::unexpected(db.error());
    db_ = std::move(*db);
    return {};
  }

  // The pages that the merge freed are given back, so that the size is that of the index alone.
  std::expected<void, std::string> settle() override {
    if (!db_) return std::unexpected("fts5: no index built");
    return exec(db_.get(), "VACUUM");
  }

  // unicode61 folds diacritics away and splits some words otherwise than the benchmarks'
  // tokenizer, so the answers come from a second table loaded the same way but split by that
  // tokenizer: the postings of the words both split alike are the same.
  std::expected<void, std::string> prepare_answers(const bench_corpus::Corpus& corpus) override {
    if (!db_) return std::unexpected("fts5: no index built");
    search_.reset();
    answers_.reset();
    auto db = bulk_load(dir_ / "answers.db", kTokenizerName, corpus);
    if (!db) return std::unexpected(db.error());
    auto search = prepare(
        db->get(), "SELECT rowid, rank FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT ?2");
    if (!search) return std::unexpected(search.error());
    answers_ = std::move(*db);
    search_ = std::move(*search);
    return {};
  }

  std::expected<void, std::string> search(const Query& query, size_t k,
                                          std::vector<Hit>& hits) override {
    hits.clear();
    if (!search_) return std::unexpected("fts5: no answers table prepared");
    sqlite3_stmt* s = search_.get();
    match_ = match_expression(query);
    sqlite3_bind_text(s, 1, match_.data(), static_cast<int>(match_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(k));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // bm25() is negated so that the best match sorts first; the sign is turned back here.
      hits.push_back(
          {static_cast<uint32_t>(sqlite3_column_int64(s, 0) - 1), -sqlite3_column_double(s, 1)});
    }
    if (rc != SQLITE_DONE) {
      std::string error = error_of(answers_.get(), "search");
      sqlite3_reset(s);
      return std::unexpected(std::move(error));
    }
    sqlite3_reset(s);
    return {};
  }

 private:
  std::filesystem::path dir_;
  Db db_;       // the timed table (unicode61)
  Db answers_;  // the table split by the benchmarks' tokenizer, which the searches ask
  Stmt search_;
  std::string match_;  // the bound query text, alive while the statement runs
};

}  // namespace

std::unique_ptr<Engine> make_fts5_engine() { return std::make_unique<Fts5Engine>(); }

}  // namespace search_vs_peers
