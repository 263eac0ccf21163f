// TermSetQuery: the documents holding any term of an explicit set, per field; SetDfaWrapper, the
// automaton over an in-memory FST set of one field's term values that drives its streams.
//
// The terms are grouped by field, each group sorted by bytes without duplicates. The weight walks
// each field's dictionary under the field's set (an AutomatonWeight per field) and unites the
// documents in one bit set per segment: over one field every match scores the boost, over several
// fields 1.0 (as an unscored union of the fields would), over none nothing matches. A field that
// is not indexed fails with SchemaError "Field "<name>" is not indexed.".
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/query.h"
#include "kestrow_fst/raw/fst.h"

namespace kestrow::search::query {

class SetDfaWrapper {
 public:
  // Dead: none.
  using State = std::optional<kestrow_fst::raw::CompiledAddr>;

  explicit SetDfaWrapper(kestrow_fst::raw::Fst fst) : fst_(std::move(fst)) {}
  // The FST set of the sorted, distinct keys (every value 0); keys out of order fail as IoError.
  static Result<SetDfaWrapper> from_sorted_keys(const std::vector<std::vector<uint8_t>>& keys);

  State start() const { return fst_.root_addr(); }
  State accept(const State& state, uint8_t byte) const {
    if (!state) return std::nullopt;
    kestrow_fst::raw::Transition t;
    if (!fst_.node(*state).find_transition(byte, t)) return std::nullopt;
    return t.target;
  }
  bool is_match(const State& state) const { return state && fst_.node(*state).is_final(); }
  bool may_match(const State& state) const { return state.has_value(); }

 private:
  kestrow_fst::raw::Fst fst_;
};

class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<documents::schema::Term> terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermSetQuery>(*this);
  }
  // TermSetQuery { terms_map: {Field(0): [Term(..), ..]} }
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // Every term of every field, positions not needed.
  void query_terms(TermVisitor visitor) const override;

  const std::map<documents::schema::Field, std::vector<documents::schema::Term>>& terms_map()
      const {
    return terms_map_;
  }

 private:
  std::map<documents::schema::Field, std::vector<documents::schema::Term>> terms_map_;
};

}  // namespace kestrow::search::query
