// The query grammar: query text -> UserInputAst.
//
// A pure function of its input (no state, no configuration), safe to call from any number of
// threads. The whole text parses or the parse fails; a failure carries no detail. Texts stay as
// written, only backslash escapes in field names and quoted phrases are resolved. Text that is not
// valid UTF-8, and nesting of parentheses and NOT deeper than MAX_NESTING_DEPTH, fail the parse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrow_query_grammar/user_input_ast.h"

namespace kestrow_query_grammar::query_grammar {

using user_input_ast::UserInputAst;

// Characters that end a field name unless escaped with a backslash.
inline constexpr std::array<char, 15> FIELD_NAME_SPECIAL_CHARS = {
    '+', '^', '`', ':', '{', '}', '"', '[', ']', '(', ')', '!', '\\', '*', ' '};

// How many parenthesized groups and NOT operators may enclose one another. Query text comes from
// the page and from assistants, so the recursion of the rules is bounded.
inline constexpr size_t MAX_NESTING_DEPTH = 100;

// Parses the whole text. The empty query (or only spaces, tabs, line feeds, carriage returns) gives
// the empty Clause.
std::optional<UserInputAst> parse_query(std::string_view text);

// Why a parse failed: the text does not follow the grammar, or it nests parentheses and NOT
// deeper than MAX_NESTING_DEPTH (whatever else it holds).
enum class ParseFailure : uint8_t { Syntax, TooDeep };
// parse_query, telling the two failures apart.
std::expected<UserInputAst, ParseFailure> parse_query_or_failure(std::string_view text);

// The whole-input rule behind parse_query: (rest of input, tree). The rest is empty on success.
std::optional<std::pair<std::string_view, UserInputAst>> parse_to_ast(std::string_view text);

}  // namespace kestrow_query_grammar::query_grammar
