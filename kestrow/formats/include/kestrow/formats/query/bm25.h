// Bm25Weight: everything BM25 needs to score one term (or a phrase taken as one term) in any
// document: the weight idf × (1 + K1) (times a boost), and a 256-entry table of length
// normalisations indexed by fieldnorm id, cache[id] = K1 × (1 − B + B × length(id) / average).
//
// All arithmetic is 32-bit float in a fixed operation order (the engine is built without
// contraction), so scores are reproducible bit for bit. A plain value, never changed once made;
// safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fieldnorm/fieldnorm_code.h"
#include "kestrow/formats/query/explanation.h"

namespace kestrow::formats::query::bm25 {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;
inline constexpr float ONE_MINUS_B = 0.25f;
inline constexpr float K1_PLUS_ONE = 2.2f;

// K1 × (1 − B + B × length(id) / average), in the operation order of the weights' tables. Inline:
// the pruning loops compute block bounds with it.
inline float length_normalisation(uint8_t fieldnorm_id, float average_fieldnorm) {
  float x = static_cast<float>(fieldnorm::FIELDNORM_LENGTHS[fieldnorm_id]);
  x = x * B;
  x = x / average_fieldnorm;
  x = x + ONE_MINUS_B;
  return x * K1;
}

// ln(1 + (N − n + 0.5) / (n + 0.5)) in f32; n > N is the assertion "{N} >= {n}".
float idf(uint64_t doc_freq, uint64_t doc_count);

// The corpus statistics BM25 reads: the searcher implements it over its segments.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual Result<uint64_t> total_num_tokens(documents::schema::Field field) const = 0;
  virtual Result<uint64_t> total_num_docs() const = 0;
  virtual Result<uint64_t> doc_freq(const documents::schema::Term& term) const = 0;
};

class Bm25Weight {
 public:
  // The weight of the terms over the provider's corpus (sum of idfs for several terms). An empty
  // list, or terms of different fields, is an assertion failure.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics,
                                      std::span<const documents::schema::Term> terms);
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                 float average_fieldnorm);
  // The same weight without an idf explanation (what the postings serializer uses to pick block
  // maxima).
  static Bm25Weight for_one_term_without_explain(uint64_t doc_freq, uint64_t total_num_docs,
                                                 float average_fieldnorm);
  // weight = the explanation's value × 2.2.
  static Bm25Weight new_weight(Explanation idf_explain, float average_fieldnorm);

  Bm25Weight boost_by(float boost) const;

  float tf_factor(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return tf / (cache_[fieldnorm_id] + tf);
  }
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }
  // The score of the longest field length and the largest term frequency: a bound for any doc.
  float max_score() const { return score(255, 2'013'265'944u); }
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& cache() const { return cache_; }
  // The idf's explanation, made when asked for (a one-term weight keeps only its numbers).
  std::optional<Explanation> idf_explain() const;

 private:
  // What a one-term weight's idf explanation is made of.
  struct OneTermIdf {
    uint64_t doc_freq;
    uint64_t total_num_docs;
    float idf;
  };
  using IdfSource = std::variant<std::monostate, OneTermIdf, Explanation>;

  Bm25Weight(IdfSource idf_source, float weight, float average_fieldnorm);

  IdfSource idf_source_;
  float weight_;
  std::array<float, 256> cache_;
  float average_fieldnorm_;
};

}  // namespace kestrow::formats::query::bm25

namespace kestrow::formats::query {
using bm25::Bm25StatisticsProvider;
using bm25::Bm25Weight;
}  // namespace kestrow::formats::query
