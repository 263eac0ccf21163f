// Combining the leaves of a boolean expression: AND binds tighter than OR.
#pragma once

#include <optional>
#include <vector>

#include "kestrow_query_grammar/user_input_ast.h"

namespace kestrow_query_grammar::query_grammar::detail {

using user_input_ast::UserInputAst;

// The operator written before a leaf; never part of the tree.
enum class BinaryOperand { And, Or };

struct OperandLeaf {
  std::optional<BinaryOperand> op;
  std::optional<occur::Occur> occur;
  UserInputAst ast;
};

// `Clause` with the single entry (MustNot, ast).
UserInputAst negate(UserInputAst ast);

// `first` (whose operator is ignored) followed by at least one operand leaf, in written order.
UserInputAst aggregate_binary_expressions(OperandLeaf first, std::vector<OperandLeaf> rest);

}  // namespace kestrow_query_grammar::query_grammar::detail
