/*
 * Matches documents that hold at least one term of a set, which may span several fields. The
 * constructor groups the terms by field, sorted and without duplicates; weight() compiles each
 * group into an automaton over the serialized values. For each segment, TermSetWeight runs the
 * automata against their fields and unites the resulting bit sets into one constant-score scorer.
 */
#include "kestrow/search/query/term_set_query.h"

#include <algorithm>

#include "kestrow/search/query/automaton_weight.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_fst/raw/build.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

namespace {

class TermSetWeight final : public Weight {
 public:
  explicit TermSetWeight(std::vector<AutomatonWeight<SetDfaWrapper>> fields)
      : fields_(std::move(fields)) {}

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override {
    // An empty term set matches nothing, and the code below needs a first field to start from.
    if (fields_.empty()) return std::make_unique<EmptyScorer>();
    auto docs = fields_[0].matching_docs(reader);
    if (!docs) return std::unexpected(std::move(docs.error()));
    for (size_t f = 1; f < fields_.size(); ++f) {
      auto more = fields_[f].matching_docs(reader);
      if (!more) return std::unexpected(std::move(more.error()));
      for (size_t w = 0; w < more->num_words(); ++w) {
        // Visits only the set bits: ctz finds the lowest one and bits & (bits - 1) clears it. For
        // word 1 with bits 0b1010, this inserts documents 65 and 67. A document already present
        // stays a single match.
        for (uint64_t bits = more->word(w); bits != 0; bits &= bits - 1) {
          docs->insert(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
      }
    }
    // The boost sets the score when there is one field; with several fields each match scores 1.0
    // whatever the boost.
    const float score = fields_.size() == 1 ? boost : 1.0f;
    return std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(*docs)), score);
  }

  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override {
    auto s = scorer(reader, 1.0f);
    if (!s) return std::unexpected(std::move(s.error()));
    if ((*s)->seek(doc) != doc) return std::unexpected(not_matching_error(doc));
    return Explanation("TermSetQuery", (*s)->score());
  }

 private:
  std::vector<AutomatonWeight<SetDfaWrapper>> fields_;
};

}  // namespace

// Builds the automaton in memory from keys that must arrive in ascending order. Failures at any
// stage are reported as I/O errors of kind Other that carry the builder's message.
Result<SetDfaWrapper> SetDfaWrapper::from_sorted_keys(
    const std::vector<std::vector<uint8_t>>& keys) {
  auto io_error = [](const kestrow_fst::Error& e) {
    return KestrowError(
        kestrow_common::IoError::make(kestrow_common::IoErrorKind::Other, e.message()));
  };
  auto builder = kestrow_fst::raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  if (!builder) return std::unexpected(io_error(builder.error()));
  for (const auto& key : keys) {
    // Only membership matters, so every key gets the same output of 0.
    if (auto r = builder->insert(key, 0); !r) return std::unexpected(io_error(r.error()));
  }
  auto bytes = std::move(*builder).into_inner();
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  auto fst = kestrow_fst::raw::Fst::from_vec(std::move(*bytes));
  if (!fst) return std::unexpected(io_error(fst.error()));
  return SetDfaWrapper(std::move(*fst));
}

TermSetQuery::TermSetQuery(std::vector<documents::schema::Term> terms) {
  for (documents::schema::Term& t : terms) terms_map_[t.field()].push_back(std::move(t));
  for (auto& [field, list] : terms_map_) {
    // Runs after all terms are distributed, since from_sorted_keys takes each list in this order.
    // unique removes only neighbouring duplicates and therefore needs the sort first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug_string() const {
  return kestrow_common::DebugStruct("TermSetQuery").field("terms_map", terms_map_).finish();
}

Result<BoxedWeight> TermSetQuery::weight(const ScoringMode& mode) const {
  std::vector<AutomatonWeight<SetDfaWrapper>> fields;
  for (const auto& [field, terms] : terms_map_) {
    const documents::schema::FieldEntry& entry = mode.schema().get_field_entry(field);
    // One field that is not indexed fails the whole query, even if the others could match.
    if (!entry.is_indexed()) {
      return std::unexpected(KestrowError::schema_error(
          "Field " + kestrow_common::debug_quote(entry.name()) + " is not indexed."));
    }
    std::vector<std::vector<uint8_t>> keys;
    for (const documents::schema::Term& t : terms) {
      const auto v = t.serialized_value_bytes();
      // The key leaves out the field, because each automaton is run against the dictionary of its
      // own field.
      keys.emplace_back(v.begin(), v.end());
    }
    auto set = SetDfaWrapper::from_sorted_keys(keys);
    if (!set) return std::unexpected(std::move(set.error()));
    fields.emplace_back(field, std::make_shared<const SetDfaWrapper>(std::move(*set)));
  }
  return std::make_unique<TermSetWeight>(std::move(fields));
}

void TermSetQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [field, terms] : terms_map_) {
    for (const documents::schema::Term& t : terms) visitor(t, false);
  }
}

}  // namespace kestrow::search::query
