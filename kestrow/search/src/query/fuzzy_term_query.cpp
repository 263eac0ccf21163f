/*
 * Turns a term, an edit distance and a prefix flag into a weight that matches indexed terms
 * through a Levenshtein automaton. The distance is checked first, then the term's type and UTF-8
 * form, and the automaton is built only once these pass. Rejected input comes back as an
 * invalid-argument error. A json term takes one more step, which hands its path bytes to the
 * weight separately.
 */
#include "kestrow/search/query/fuzzy_term_query.h"

#include <string_view>

#include "kestrow/search/query/automaton_weight.h"
#include "kestrow/search/query/fuzzy/builder_cache.h"
#include "kestrow/search/query/fuzzy/dfa_wrapper.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/serialize.h"

namespace kestrow::search::query {

namespace {

bool is_utf8(std::span<const uint8_t> bytes) {
  return kestrow_common::serialize::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

KestrowError invalid(std::string text) { return KestrowError::invalid_argument(std::move(text)); }

}  // namespace

std::string FuzzyTermQuery::debug_string() const {
  return kestrow_common::DebugStruct("FuzzyTermQuery")
      .field("term", term_)
      .field("distance", distance_)
      .field("transposition_cost_one", transposition_cost_one_)
      .field("prefix", prefix_)
      .finish();
}

Result<BoxedWeight> FuzzyTermQuery::weight(const ScoringMode&) const {
  // The bound is exclusive: a distance equal to LEV_BUILDER_DISTANCES is refused, and this happens
  // before a builder is asked for.
  if (distance_ >= fuzzy::LEV_BUILDER_DISTANCES) {
    return std::unexpected(invalid("Levenshtein distance of " + std::to_string(distance_) +
                                   " is not allowed. Choose a value less than " +
                                   std::to_string(fuzzy::LEV_BUILDER_DISTANCES)));
  }
  const fuzzy::LevenshteinAutomatonBuilder& builder =
      fuzzy::levenshtein_builder(distance_, transposition_cost_one_);
  const std::span<const uint8_t> value = term_.serialized_value_bytes();
  const documents::schema::Type typ = term_.typ();
  if (typ == documents::schema::Type::Json) {
    // A json term with no path type passes this test and still has to meet the UTF-8 check below.
    if (const auto path_type = term_.value().json_path_type();
        path_type && *path_type != documents::schema::Type::Str) {
      return std::unexpected(
          invalid(std::string("The fuzzy term query requires a string path type for a json term. "
                              "Found ") +
                  documents::schema::type_name(*path_type)));
    }
    if (!is_utf8(value)) {
      return std::unexpected(invalid("Failed to convert json term value bytes to utf8 string."));
    }
  } else if (typ != documents::schema::Type::Str || !is_utf8(value)) {
    return std::unexpected(invalid("The fuzzy term query requires a string term."));
  }
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  // The text is the whole value, so for a json term the automaton is built over the path bytes
  // too.
  auto automaton = std::make_shared<const fuzzy::DfaWrapper>(
      prefix_ ? builder.build_prefix_dfa(text) : builder.build_dfa(text));
  if (typ == documents::schema::Type::Json) {
    for (size_t i = 0; i < value.size(); ++i) {
      // The path runs up to and including the first zero byte: with the zero at index 4, five
      // bytes are passed on. A json value without a zero byte falls through to the plain weight
      // below, with the automaton not yet moved from.
      if (value[i] == 0) {
        return std::make_unique<AutomatonWeight<fuzzy::DfaWrapper>>(
            AutomatonWeight<fuzzy::DfaWrapper>::new_for_json_path(
                term_.field(), std::move(automaton),
                std::vector<uint8_t>(value.begin(),
                                     value.begin() + static_cast<ptrdiff_t>(i + 1))));
      }
    }
  }
  return std::make_unique<AutomatonWeight<fuzzy::DfaWrapper>>(term_.field(), std::move(automaton));
}

}  // namespace kestrow::search::query
