#pragma once
// The ground truth of the search benchmarks: an exact in-memory inverted index of one corpus under
// the benchmarks' own tokenizer (plain_tokenizer.h), which splits text as the engine's "default"
// pipeline should. Per term it keeps its documents (ascending) with term frequencies, per document
// its tokens with their positions and its length (the number of tokens kept).
//
// The query generator draws its queries from this vocabulary, and the checks hold every engine's
// hits against it: whether a hit matches, how many hits there must be, and the exact BM25 order of
// a single term. It copies what it needs and does not refer to the corpus afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_corpus/corpus.h"
#include "bench_corpus/query.h"

namespace bench_corpus {

// What a phrase's "consecutive" means. Tokens of 40 bytes or more are dropped; an engine
// that takes the tokenizer's positions still counts the dropped token's position (WithGaps), one
// that can only number the tokens it is given does not (Contiguous).
enum class Positions : uint8_t { WithGaps, Contiguous };

// The document length BM25 uses: the exact token count, or the count as a one-byte field norm
// keeps it (exact up to 40 tokens, then rounded down to a coarser step), as Kestrow stores it.
enum class Lengths : uint8_t { Exact, FieldNorm };

struct ScoredDoc {
  uint32_t doc;
  double score;
};

class ReferenceIndex {
 public:
  struct Posting {
    uint32_t doc;
    uint32_t term_freq;
  };

  // BM25 parameters, the engine's: k1 = 1.2, b = 0.75.
  static constexpr double kK1 = 1.2;
  static constexpr double kB = 0.75;

  explicit ReferenceIndex(const Corpus& corpus);

  uint32_t num_docs() const { return static_cast<uint32_t>(doc_starts_.size() - 1); }
  uint64_t total_tokens() const { return token_terms_.size(); }
  uint32_t doc_length(uint32_t doc) const {
    return static_cast<uint32_t>(doc_starts_[doc + 1] - doc_starts_[doc]);
  }
  size_t vocabulary_size() const { return terms_.size(); }

  std::optional<uint32_t> term_id(std::string_view term) const;
  const std::string& term(uint32_t id) const { return terms_[id]; }
  std::span<const Posting> postings(uint32_t id) const { return postings_[id]; }
  uint32_t doc_freq(uint32_t id) const { return static_cast<uint32_t>(postings_[id].size()); }
  // Term ids by falling document frequency; equal frequencies in byte order of the terms.
  std::span<const uint32_t> terms_by_frequency() const { return by_frequency_; }

  // A document's tokens in order: term ids and the tokenizer's positions (gaps where tokens were
  // dropped).
  std::span<const uint32_t> doc_terms(uint32_t doc) const;
  std::span<const uint64_t> doc_positions(uint32_t doc) const;

  // Whether the document matches: holds the term, any term, every term, or the phrase.
  bool matches(const Query& query, uint32_t doc, Positions positions) const;
  // The number of matching documents, counted up to `limit`.
  size_t count_matches(const Query& query, size_t limit, Positions positions) const;

  // BM25 of one term in one document (0 when absent), in double precision with the idf
  // ln(1 + (N - n + 0.5) / (n + 0.5)).
  double bm25(uint32_t term, uint32_t doc, Lengths lengths = Lengths::Exact) const;
  // The `k` best documents for one term, best first; equal scores by ascending document.
  std::vector<ScoredDoc> bm25_top(uint32_t term, size_t k, Lengths lengths = Lengths::Exact) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool has_term(uint32_t term, uint32_t doc) const;
  double bm25_score(size_t doc_freq, uint32_t term_freq, uint32_t doc, Lengths lengths) const;
  // The ids of the query's terms; an unknown term has none.
  std::vector<std::optional<uint32_t>> resolve(const Query& query) const;
  bool phrase_at(std::span<const uint32_t> terms, uint32_t doc, Positions positions) const;

  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<std::string> terms_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<uint32_t> by_frequency_;
  std::vector<uint64_t> doc_starts_;  // num_docs + 1 offsets into the token arrays
  std::vector<uint32_t> token_terms_;
  std::vector<uint64_t> token_positions_;
};

}  // namespace bench_corpus
