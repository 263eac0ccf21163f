/*
 * Wraps another query so that its scores are multiplied by a constant. BoostQuery::weight builds
 * the inner weight and, when scoring is on, wraps it in a BoostWeight, which passes the factor
 * down to the inner scorer instead of rescaling scores itself. Explanations and debug strings
 * print the factor through shortest_decimal, and errors from the inner query are passed on
 * unchanged.
 */
#include "kestrow/search/query/boost_query.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

std::string shortest_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  // Spell the exponent form out: the digits with the decimal point moved.
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string mantissa = text.substr(0, e);
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const size_t dot = mantissa.find('.');
  const int int_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
  if (dot != std::string::npos) mantissa.erase(dot, 1);
  // Number of digits left of the decimal point once the exponent is applied. For 1.5e-07 the
  // digits are "15" and point is 1 - 7 = -6, giving "0." plus six zeros plus "15"; for 1.5e+20
  // point is 21, so 19 zeros follow the digits.
  const int point = int_digits + exponent;
  const int len = static_cast<int>(mantissa.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + mantissa;
  if (point >= len) return sign + mantissa + std::string(static_cast<size_t>(point - len), '0');
  return sign + mantissa.substr(0, static_cast<size_t>(point)) + "." +
         mantissa.substr(static_cast<size_t>(point));
}

Result<BoxedScorer> BoostWeight::scorer(const segment::index::SegmentReader& reader,
                                        float boost) const {
  // Nested boosts multiply on the way down: an outer boost of 2 around a boost_ of 3 reaches the
  // inner scorer as 6.
  return inner_->scorer(reader, boost * boost_);
}

Result<Explanation> BoostWeight::explain(const segment::index::SegmentReader& reader,
                                         DocId doc) const {
  auto inner = inner_->explain(reader, doc);
  if (!inner) return std::unexpected(std::move(inner.error()));
  Explanation explanation("Boost x" + shortest_decimal(boost_) + " of ...",
                          inner->value() * boost_);
  // The move has to come after inner->value() was read for the product above.
  explanation.add_detail(std::move(*inner));
  return explanation;
}

std::string BoostQuery::debug_string() const {
  return "Boost(query=" + inner_->debug_string() + ", boost=" + shortest_decimal(boost_) + ")";
}

Result<BoxedWeight> BoostQuery::weight(const ScoringMode& mode) const {
  auto inner = inner_->weight(mode);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Without scoring the factor has no effect, so the inner weight is returned unwrapped.
  if (!mode.is_scoring_enabled()) return inner;
  return std::make_unique<BoostWeight>(std::move(*inner), boost_);
}

}  // namespace kestrow::search::query
