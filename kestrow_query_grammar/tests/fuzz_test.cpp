// Random and truncated queries: the parser never crashes, and every tree it returns keeps the
// grammar's guarantees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kestrow_query_grammar/query_grammar.h"

namespace {

using namespace kestrow_query_grammar::user_input_ast;
using kestrow_query_grammar::query_grammar::parse_query;
using kestrow_query_grammar::query_grammar::parse_to_ast;

// An absent field is fine, but a present one must have a name: the tree says "no field" with
// nullopt, and an empty string would be a second way to say it.
void check_field(const std::optional<std::string>& field, const std::string& query) {
  if (field) {
    EXPECT_FALSE(field->empty()) << "empty field name from «" << query << "»";
  }
}

// Walks the tree by recursion, one branch per node kind. A leaf that matches everything falls
// through the last chain unchecked, as it carries no data.
void check_tree(const UserInputAst& ast, const std::string& query) {
  if (const auto* clause = ast.as_clause()) {
    for (const auto& entry : clause->entries) check_tree(entry.ast, query);
  } else if (const auto* boost = ast.as_boost()) {
    EXPECT_FALSE(std::isnan(boost->factor)) << query;
    EXPECT_GE(boost->factor, 0.0) << query;
    // A boost of 1 leaves no node in the tree: a^1.0000000000000002 is exactly epsilon above 1 and
    // parses to plain a. A Boost node must therefore lie further from 1 than that; infinity
    // passes, since huge numbers parse to it.
    EXPECT_GT(std::abs(boost->factor - 1.0), std::numeric_limits<double>::epsilon()) << query;
    check_tree(*boost->ast, query);
  } else {
    const UserInputLeaf& leaf = *ast.as_leaf()->leaf;
    if (const auto* literal = leaf.get_if<UserInputLiteral>()) {
      check_field(literal->field, query);
      EXPECT_FALSE(literal->slop != 0 && literal->prefix) << query;
      // Only unquoted words must have text, because x:"" is a valid query with an empty phrase.
      if (literal->delimiter == Delimiter::Unquoted) {
        EXPECT_FALSE(literal->phrase.empty()) << query;
      }
    } else if (const auto* range = leaf.get_if<UserInputLeaf::Range>()) {
      check_field(range->field, query);
    } else if (const auto* set = leaf.get_if<UserInputLeaf::Set>()) {
      check_field(set->field, query);
    } else if (const auto* exists = leaf.get_if<UserInputLeaf::Exists>()) {
      EXPECT_FALSE(exists->field.empty()) << query;
    }
  }
}

// Rejecting the query is a good outcome here; the checks apply only once a tree comes back.
void check_query(const std::string& query) {
  auto parsed = parse_to_ast(query);
  if (!parsed) return;
  EXPECT_TRUE(parsed->first.empty()) << query;
  const UserInputAst& tree = parsed->second;
  check_tree(tree, query);
  // Same text, same tree; surrounding whitespace changes nothing; copies are equal.
  auto again = parse_query(" \t" + query + "\r\n ");
  ASSERT_TRUE(again.has_value()) << query;
  EXPECT_EQ(*again, tree) << query;
  UserInputAst copy = tree;
  EXPECT_EQ(debug_string(copy), debug_string(tree)) << query;
}

// Some operators carry the space they need and some do not, so both joined and broken forms arise.
// Among the rest are multi-byte spaces, a byte that is invalid in UTF-8 and a slop one past the
// 32-bit maximum.
const std::vector<std::string> kPieces = {
    "a",           "b",        "foo",
    "AND ",        "OR ",      "NOT ",
    "IN ",         "TO",       "AND",
    "(",           ")",        "\"",
    "'",           "-",        "+",
    "*",           "~",        "^",
    "2",           "1.5",      ":",
    "x:",          "[",        "]",
    "{",           "}",        " ",
    "  ",          "\t",       "\n",
    "\\",          ">=",       "<",
    ">",           ".",        "-5",
    "\xC2\xA0",    "\xC3\xA9", "\xE3\x80\x80",
    "\xFF",        "!",        "`",
    "~4294967296",
};

TEST(QueryGrammarFuzz, RandomQueriesNeverCrash) {
  // A fixed seed repeats the same queries on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  size_t accepted = 0;
  for (int i = 0; i < 40'000; ++i) {
    std::string query;
    for (int n = length(rng); n > 0; --n) query += kPieces[piece(rng)];
    check_query(query);
    if (parse_query(query)) ++accepted;
  }
  // The alphabet is built from the grammar's own tokens, so a fair share of queries must be valid;
  // a parser that rejected nearly everything would pass the checks above vacuously.
  EXPECT_GT(accepted, 2'000u);
}

TEST(QueryGrammarFuzz, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 20'000; ++i) {
    std::string query;
    // The byte is drawn as an int because the standard distribution is not defined for character
    // types.
    for (int n = length(rng); n > 0; --n) query += static_cast<char>(byte(rng));
    check_query(query);
  }
}

TEST(QueryGrammarFuzz, EveryPrefixOfValidQueriesNeverCrashes) {
  const std::vector<std::string> queries = {
      "title:(+a -'b c'~1)^2 AND NOT (x:[1 TO 5} OR y:IN [a \"b\\\" c\" -1]) -z:* OR \"p q\"~3",
      "a\\:b\\ c:>=2020-01-01T00:00:00Z +(-a OR b) AND c^1.5 x:-5.5* caf\xC3\xA9",
      "((NOT a) AND (b OR (c d)))^3 f:{* TO -2] 'it''s' \"x\"*",
  };
  for (const auto& query : queries) {
    ASSERT_TRUE(parse_query(query).has_value()) << query;
    // The bounds include the empty prefix and the whole query. Cuts fall between bytes, so one
    // prefix ends halfway through the two-byte é.
    for (size_t len = 0; len <= query.size(); ++len) check_query(query.substr(0, len));
  }
}

}  // namespace
