// The query grammar library: the clause kind Occur, the parsed tree UserInputAst and parse_query.
#pragma once

#include "kestrow_query_grammar/occur.h"
#include "kestrow_query_grammar/query_grammar.h"
#include "kestrow_query_grammar/user_input_ast.h"

namespace kestrow_query_grammar {

using occur::Occur;
using query_grammar::parse_query;
using query_grammar::parse_to_ast;
using user_input_ast::Delimiter;
using user_input_ast::set_field;
using user_input_ast::UserInputAst;
using user_input_ast::UserInputBound;
using user_input_ast::UserInputLeaf;
using user_input_ast::UserInputLiteral;

}  // namespace kestrow_query_grammar
