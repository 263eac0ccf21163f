/*
 * Turns a flat run of operands, each with an optional sign and the operator before it, into a
 * clause in which AND binds tighter than OR. Operands joined by AND share a group and the others
 * open new ones. Then groups of several entries become nested clauses, unless there is only one
 * group, which is the result itself.
 */
#include "combination.h"

#include <utility>

namespace kestrow_query_grammar::query_grammar::detail {

using occur::Occur;
using Entry = UserInputAst::Entry;
using Group = std::vector<Entry>;

UserInputAst negate(UserInputAst ast) {
  std::vector<Entry> entries;
  entries.push_back(Entry{Occur::MustNot, std::move(ast)});
  return UserInputAst::clause(std::move(entries));
}

namespace {

Group single(std::optional<Occur> occur, UserInputAst ast) {
  Group group;
  group.push_back(Entry{occur, std::move(ast)});
  return group;
}

// Distributes the leaves over groups: each AND joins the group before it, everything else opens
// one.
std::vector<Group> aggregate_infallible_expressions(std::vector<OperandLeaf> leaves) {
  std::vector<Group> groups;
  for (size_t i = 0; i < leaves.size(); ++i) {
    OperandLeaf& leaf = leaves[i];
    // The operator of the next leaf; none after the last leaf.
    const bool has_next = i + 1 < leaves.size() && leaves[i + 1].op.has_value();
    const bool next_and = has_next && *leaves[i + 1].op == BinaryOperand::And;
    const bool next_or = has_next && *leaves[i + 1].op == BinaryOperand::Or;
    const bool must_not = leaf.occur == Occur::MustNot;
    // An unsigned leaf takes Must next to AND and Should next to OR.
    const Occur implied = next_and ? Occur::Must : Occur::Should;

    // For «a OR b AND c», b opens a group as Must because AND follows it, and c joins that group,
    // giving (Should, a) and (Should, [(Must, b), (Must, c)]).
    if (i > 0 && leaf.op == BinaryOperand::And) {
      groups.back().push_back(Entry{leaf.occur.value_or(Occur::Must), std::move(leaf.ast)});
    } else if (i > 0 && leaf.op == BinaryOperand::Or) {
      // A bare MustNot beside the alternatives would exclude from the whole clause, so «a OR -b»
      // wraps b in a clause of its own. Before AND no wrapping is needed, as the group becomes
      // that clause.
      if (must_not && !next_and) {
        groups.push_back(single(Occur::Should, negate(std::move(leaf.ast))));
      } else {
        groups.push_back(single(leaf.occur.value_or(implied), std::move(leaf.ast)));
      }
    } else if (must_not && next_or) {
      groups.push_back(single(Occur::Should, negate(std::move(leaf.ast))));
    } else if (!has_next) {
      // With no operator on either side the sign stays as written, so «a b» gives two entries
      // without an Occur.
      groups.push_back(single(leaf.occur, std::move(leaf.ast)));
    } else {
      groups.push_back(single(leaf.occur.value_or(implied), std::move(leaf.ast)));
    }
  }
  return groups;
}

}  // namespace

UserInputAst aggregate_binary_expressions(OperandLeaf first, std::vector<OperandLeaf> rest) {
  std::vector<OperandLeaf> leaves;
  leaves.reserve(rest.size() + 1);
  first.op.reset();
  leaves.push_back(std::move(first));
  for (auto& leaf : rest) leaves.push_back(std::move(leaf));

  std::vector<Group> groups = aggregate_infallible_expressions(std::move(leaves));
  if (groups.size() == 1) return UserInputAst::clause(std::move(groups.front()));
  std::vector<Entry> entries;
  entries.reserve(groups.size());
  for (auto& group : groups) {
    if (group.size() == 1) {
      // A lone entry moves up with its own Occur, avoiding a needless level.
      entries.push_back(std::move(group.front()));
    } else {
      entries.push_back(Entry{Occur::Should, UserInputAst::clause(std::move(group))});
    }
  }
  return UserInputAst::clause(std::move(entries));
}

}  // namespace kestrow_query_grammar::query_grammar::detail
