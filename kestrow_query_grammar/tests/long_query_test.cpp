// Long queries parse in time linear in their length, whatever separates their words.
//
// Tabs and line breaks are field-name characters, and so is an escaped space: a parser that tried
// a field name at every word by scanning the rest of such a text would take minutes for the
// megabyte queries below (38 s for 300 KB of «ab» and line feeds). Each query is parsed in a child
// process with an alarm far above what a linear parse needs, so a regression fails the test
// instead of stalling it; speed itself is measured in bench/query_grammar_scaling.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kestrow_query_grammar/query_grammar.h"

namespace {

using namespace kestrow_query_grammar::user_input_ast;
using kestrow_query_grammar::query_grammar::parse_query;

// True when the tree is a clause of `count` plain words `phrase`, none with a field or a sign.
bool is_words(const UserInputAst& tree, size_t count, std::string_view phrase) {
  const auto* clause = tree.as_clause();
  if (!clause || clause->entries.size() != count) return false;
  for (const auto& entry : clause->entries) {
    const auto* leaf = entry.ast.as_leaf();
    if (entry.occur || !leaf) return false;
    const auto* literal = leaf->leaf->get_if<UserInputLiteral>();
    if (!literal || literal->field || literal->phrase != phrase ||
        literal->delimiter != Delimiter::Unquoted) {
      return false;
    }
  }
  return true;
}

// Runs in the child of a death test: 0 when `count` copies of `unit` parse to `count` words.
int parse_long_query(std::string_view unit, size_t count, std::string_view phrase) {
  alarm(120);
  std::string query;
  for (size_t i = 0; i < count; ++i) query += unit;
  const auto tree = parse_query(query);
  return tree && is_words(*tree, count, phrase) ? 0 : 1;
}

TEST(QueryGrammarLongQueries, EverySeparatorParsesInLinearTime) {
  const struct {
    const char* name;
    std::string_view unit;
    std::string_view phrase;
  } shapes[] = {
      {"tabs", "ab\t", "ab"},
      {"line feeds", "ab\n", "ab"},
      {"carriage returns", "ab\r", "ab"},
      {"tabs and line breaks", "ab\t\r\n", "ab"},
      // A word ending in a backslash: for a field name, the backslash escapes the space after it.
      {"escaped spaces", "ab\\ ", "ab\\"},
  };
  constexpr size_t kBytes = 1 << 20;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const size_t count = kBytes / shape.unit.size();
    EXPECT_EXIT(std::_Exit(parse_long_query(shape.unit, count, shape.phrase)),
                testing::ExitedWithCode(0), "");
  }
}

}  // namespace
