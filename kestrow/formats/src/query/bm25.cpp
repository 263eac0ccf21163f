/*
 * Builds BM25 weights and explains the scores they give. A weight holds the idf times K1 + 1, with
 * any boost, and a table of the document-length part of the formula for each fieldnorm id.
 * for_terms collects the statistics and goes through for_one_term or new_weight. The source of the
 * idf is kept just for explanations, so for_one_term_without_explain gives the same weight and
 * table as for_one_term.
 */
#include "kestrow/formats/query/bm25.h"

#include <cmath>
#include <string>

#include "kestrow/formats/fieldnorm/fieldnorm_code.h"
#include "kestrow_common/assert.h"

namespace kestrow::formats::query::bm25 {

namespace {

// cache[id] = ((length(id) × B) / average + (1 − B)) × K1, in exactly this order.
std::array<float, 256> compute_tf_cache(float average_fieldnorm) {
  // Left uninitialised because the loop fills all 256 slots, one for each value a uint8_t id can
  // take.
  std::array<float, 256> cache;
  for (size_t id = 0; id < cache.size(); ++id) {
    cache[id] = length_normalisation(static_cast<uint8_t>(id), average_fieldnorm);
  }
  return cache;
}

Explanation idf_explanation(uint64_t doc_freq, uint64_t total_num_docs, float idf_value) {
  Explanation explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf_value);
  explanation.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  explanation.add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return explanation;
}

}  // namespace

// Rare terms get more: 10 of 100 documents give log(90.5 / 10.5 + 1), about 2.26. The added 1
// keeps the result above zero even for a term in every document: 10 of 10 give about 0.047.
float idf(uint64_t doc_freq, uint64_t doc_count) {
  // Without this check the unsigned subtraction below could wrap to a huge count.
  KESTROW_ASSERT(doc_count >= doc_freq,
                 std::to_string(doc_count) + " >= " + std::to_string(doc_freq));
  const float a = static_cast<float>(doc_count - doc_freq) + 0.5f;
  const float d = static_cast<float>(doc_freq) + 0.5f;
  return std::log(a / d + 1.0f);
}

Bm25Weight::Bm25Weight(IdfSource idf_source, float weight, float average_fieldnorm)
    : idf_source_(std::move(idf_source)),
      weight_(weight),
      cache_(compute_tf_cache(average_fieldnorm)),
      average_fieldnorm_(average_fieldnorm) {}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                    float average_fieldnorm) {
  const float idf_value = idf(doc_freq, total_num_docs);
  return Bm25Weight(OneTermIdf{doc_freq, total_num_docs, idf_value}, idf_value * K1_PLUS_ONE,
                    average_fieldnorm);
}

// Leaves the idf source empty, so idf_explain returns nothing and explain omits the idf part.
Bm25Weight Bm25Weight::for_one_term_without_explain(uint64_t doc_freq, uint64_t total_num_docs,
                                                    float average_fieldnorm) {
  const float idf_value = idf(doc_freq, total_num_docs);
  return Bm25Weight(std::monostate{}, idf_value * K1_PLUS_ONE, average_fieldnorm);
}

Bm25Weight Bm25Weight::new_weight(Explanation idf_explain, float average_fieldnorm) {
  // Read before the explanation is moved into the weight on the next line.
  const float weight = idf_explain.value() * K1_PLUS_ONE;
  return Bm25Weight(std::move(idf_explain), weight, average_fieldnorm);
}

// The terms must share one field because the average length is taken from the first term's field
// alone. An error from the statistics is passed on unchanged.
Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                         std::span<const documents::schema::Term> terms) {
  KESTROW_ASSERT(!terms.empty(), "Bm25 requires at least one term");
  const documents::schema::Field field = terms[0].field();
  for (const documents::schema::Term& term : terms.subspan(1)) {
    KESTROW_ASSERT(term.field() == field, "All terms must belong to the same field.");
  }
  auto total_tokens = statistics.total_num_tokens(field);
  if (!total_tokens) return std::unexpected(std::move(total_tokens.error()));
  auto total_docs = statistics.total_num_docs();
  if (!total_docs) return std::unexpected(std::move(total_docs.error()));
  const float average = static_cast<float>(*total_tokens) / static_cast<float>(*total_docs);
  // A single term takes this path so that its explanation can still show n and N; the sum below
  // keeps only a total.
  if (terms.size() == 1) {
    auto doc_freq = statistics.doc_freq(terms[0]);
    if (!doc_freq) return std::unexpected(std::move(doc_freq.error()));
    return for_one_term(*doc_freq, *total_docs, average);
  }
  float idf_sum = 0.0f;
  for (const documents::schema::Term& term : terms) {
    auto doc_freq = statistics.doc_freq(term);
    if (!doc_freq) return std::unexpected(std::move(doc_freq.error()));
    // A term that occurs twice in the list is counted twice.
    idf_sum = idf_sum + idf(*doc_freq, *total_docs);
  }
  return new_weight(Explanation("idf", idf_sum), average);
}

// For one term the explanation is built anew on each call from the stored numbers; a given one is
// returned as a copy.
std::optional<Explanation> Bm25Weight::idf_explain() const {
  if (const auto* one = std::get_if<OneTermIdf>(&idf_source_)) {
    return idf_explanation(one->doc_freq, one->total_num_docs, one->idf);
  }
  if (const auto* given = std::get_if<Explanation>(&idf_source_)) return *given;
  return std::nullopt;
}

// Only the copy's weight changes, so boosts multiply: 2 and then 3 give 6. The length table does
// not depend on the boost and stays valid.
Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight boosted = *this;
  boosted.weight_ = weight_ * boost;
  return boosted;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float factor = tf_factor(fieldnorm_id, term_freq);
  Explanation tf_explanation("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  tf_explanation.add_const("freq, occurrences of term within document",
                           static_cast<float>(term_freq));
  tf_explanation.add_const("k1, term saturation parameter", K1);
  tf_explanation.add_const("b, length normalization parameter", B);
  tf_explanation.add_const("dl, length of field",
                           static_cast<float>(fieldnorm::fieldnorm_id_to_length(fieldnorm_id)));
  tf_explanation.add_const("avgdl, average length of field", average_fieldnorm_);

  // The root value is computed from weight_, which already contains K1 + 1 and any boost, not from
  // the details added below.
  Explanation root("TermQuery, product of...", weight_ * factor);
  root.add_const("(K1+1)", K1_PLUS_ONE);
  if (auto idf = idf_explain()) root.add_detail(std::move(*idf));
  root.add_detail(std::move(tf_explanation));
  return root;
}

}  // namespace kestrow::formats::query::bm25
