// Xapian as a peer: documents get the benchmarks' own tokenizer's terms and positions (those the
// engine's "default" pipeline should give) through add_posting
// (Xapian's own TermGenerator splits words differently), ranking is BM25Weight with the engine's k1
// and b and no clamping of short documents, so a single term ranks exactly as BM25 does. A bulk
// load as Xapian's users set one up: no syncing (DB_NO_SYNC), one commit, then a compaction.
#include <xapian.h>

#include <optional>

#include "bench_corpus/plain_tokenizer.h"
#include "search_vs_peers/engines.h"

namespace search_vs_peers {

namespace {

using bench_corpus::Query;
using bench_corpus::QueryKind;

class XapianEngine final : public Engine {
 public:
  std::string name() const override { return std::string("Xapian ") + Xapian::version_string(); }
  bench_corpus::Positions positions() const override { return bench_corpus::Positions::WithGaps; }

  std::expected<void, std::string> build(const bench_corpus::Corpus& corpus,
                                         const std::filesystem::path& dir) override {
    const auto staging = dir / "staging";
    const auto compacted = dir / "index";
    try {
      {
        Xapian::WritableDatabase db(staging.string(),
                                    Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                        Xapian::DB_NO_SYNC);
        bench_corpus::PlainTokenizer tokenizer;
        for (size_t i = 0; i < corpus.documents.size(); ++i) {
          const std::string& text = corpus.documents[i];
          Xapian::Document doc;
          doc.set_data(text);
          tokenizer.tokenize(text, [&](const bench_corpus::PlainToken& token) {
            doc.add_posting(token.text, static_cast<Xapian::termpos>(token.position + 1));
          });
          if (db.add_document(doc) != i + 1)
            return std::unexpected("xapian: document ids are not dense");
        }
        db.commit();
      }
      Xapian::Database(staging.string()).compact(compacted.string());
      std::filesystem::remove_all(staging);
      db_ = Xapian::Database(compacted.string());
      enquire_.emplace(db_);
      enquire_->set_weighting_scheme(Xapian::BM25Weight(1.2, 0.0, 1.0, 0.75, 0.0));
    } catch (const Xapian::Error& e) {
      return std::unexpected("xapian: " + e.get_description());
    }
    return {};
  }

  std::expected<void, std::string> search(const Query& query, size_t k,
                                          std::vector<Hit>& hits) override {
    hits.clear();
    if (!enquire_) return std::unexpected("xapian: no index built");
    try {
      enquire_->set_query(to_xapian(query));
      const Xapian::MSet mset = enquire_->get_mset(0, static_cast<Xapian::doccount>(k));
      for (auto it = mset.begin(); it != mset.end(); ++it) {
        hits.push_back({static_cast<uint32_t>(*it - 1), it.get_weight()});
      }
    } catch (const Xapian::Error& e) {
      return std::unexpected("xapian: " + e.get_description());
    }
    return {};
  }

 private:
  static Xapian::Query to_xapian(const Query& q) {
    const auto& t = q.terms;
    if (t.empty()) return Xapian::Query();  // matches nothing
    switch (q.kind) {
      case QueryKind::Term:
        return Xapian::Query(t.front());
      case QueryKind::Or:
      case QueryKind::Or3:
        return Xapian::Query(Xapian::Query::OP_OR, t.begin(), t.end());
      case QueryKind::And:
      case QueryKind::And3:
        return Xapian::Query(Xapian::Query::OP_AND, t.begin(), t.end());
      case QueryKind::Phrase2:
      case QueryKind::Phrase3:
        // A window as wide as the phrase: the terms in order at consecutive positions.
        return Xapian::Query(Xapian::Query::OP_PHRASE, t.begin(), t.end(),
                             static_cast<Xapian::termcount>(t.size()));
    }
    return Xapian::Query();
  }

  Xapian::Database db_;
  std::optional<Xapian::Enquire> enquire_;
};

}  // namespace

std::unique_ptr<Engine> make_xapian_engine() { return std::make_unique<XapianEngine>(); }

}  // namespace search_vs_peers
