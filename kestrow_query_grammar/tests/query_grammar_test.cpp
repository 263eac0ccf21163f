/*
 * Pins the grammar by comparing printed trees with expected strings, one table for each area of
 * the syntax. Each table row goes through parsed, which calls parse_query and renders the tree
 * with debug_string, or yields kFails when there is no tree. In the printed form a dash in an
 * entry means it has no occur, and backquotes surround words with special characters. The tests
 * after the tables call the parser directly for leftover input, bad UTF-8, the nesting cap and
 * long input, with nested_parens and nested_nots building the deep queries.
 */
#include "kestrow_query_grammar/query_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrow_query_grammar::query_grammar::MAX_NESTING_DEPTH;
using kestrow_query_grammar::query_grammar::parse_query;
using kestrow_query_grammar::query_grammar::parse_to_ast;
using kestrow_query_grammar::user_input_ast::debug_string;

constexpr const char* kFails = "<fails>";

struct Case {
  std::string query;
  std::string expected;  // debug_string of the tree, or kFails
};

std::string parsed(const std::string& query) {
  auto tree = parse_query(query);
  return tree ? debug_string(*tree) : kFails;
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.query), c.expected) << "query: «" << c.query << "»";
  }
}

// A lone +a collapses to a, while -a must keep its clause because the leaf has no place for the
// sign. Only one sign is taken: in ++a the second plus becomes part of the word, but --a fails.
// Position matters too: a(b) fails at the start of a query, yet after another word it splits into
// a and a group.
TEST(QueryGrammar, EmptyQueriesAndSigns) {
  run_table({
      {"", "Clause[]"},
      {" \t\r\n ", "Clause[]"},
      {"a", "a"},
      {"+a", "a"},
      {"-a", "Clause[(MustNot, a)]"},
      {"-5", "Clause[(MustNot, 5)]"},
      {"++a", "+a"},
      {"--a", kFails},
      {"( a )", "a"},
      {"()", kFails},
      {"((a))", "a"},
      {"a b", "Clause[(-, a), (-, b)]"},
      {"-a b", "Clause[(MustNot, a), (-, b)]"},
      {"f:a b", "Clause[(-, f:a), (-, b)]"},
      {"a(b)", kFails},
      {"x a(b)", "Clause[(-, x), (-, a), (-, b)]"},
      {"a \"b\"c", "Clause[(-, a), (-, \"b\"), (-, c)]"},
  });
}

// With AND, a sign becomes the operand's own occur: -a AND b gives MustNot and Must side by side.
// With OR, the entry's occur is already Should, so a negated operand is wrapped in a clause of its
// own. In a b AND c, the plain word keeps no occur while the AND group gets Should. Extra spaces
// around AND are accepted, but a tab right after it is not.
TEST(QueryGrammar, OperatorsCombineWithAndBindingTighter) {
  run_table({
      {"a AND b", "Clause[(Must, a), (Must, b)]"},
      {"a OR b", "Clause[(Should, a), (Should, b)]"},
      {"a AND b OR c", "Clause[(Should, Clause[(Must, a), (Must, b)]), (Should, c)]"},
      {"a OR b AND c", "Clause[(Should, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"a b AND c", "Clause[(-, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"-a OR b", "Clause[(Should, Clause[(MustNot, a)]), (Should, b)]"},
      {"-a AND b", "Clause[(MustNot, a), (Must, b)]"},
      {"a -b OR c", "Clause[(-, a), (Should, Clause[(MustNot, b)]), (Should, c)]"},
      {"a OR -b", "Clause[(Should, a), (Should, Clause[(MustNot, b)])]"},
      {"a OR -b AND c", "Clause[(Should, a), (Should, Clause[(MustNot, b), (Must, c)])]"},
      {"a OR +b AND c", "Clause[(Should, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"a AND b AND c OR d OR e AND f",
       "Clause[(Should, Clause[(Must, a), (Must, b), (Must, c)]), (Should, d), "
       "(Should, Clause[(Must, e), (Must, f)])]"},
      {"a AND -b", "Clause[(Must, a), (MustNot, b)]"},
      {"a  AND  b", "Clause[(Must, a), (Must, b)]"},
      {"a AND\tb", kFails},
      {"a AND", kFails},
      {"a OR OR b", kFails},
      {"AND", kFails},
      {"a and b", "Clause[(-, a), (-, and), (-, b)]"},
      {"ORDER INDIA NOTE", "Clause[(-, ORDER), (-, INDIA), (-, NOTE)]"},
  });
}

// At the top level, an entry without an occur that holds a one-entry clause is replaced by that
// inner entry, as in (-a) b. Two things prevent it: an inner clause with two entries, as in (a b)
// c, and an occur on the outer entry, as in a AND NOT b, where Must has to survive.
TEST(QueryGrammar, NotAndTopLevelFlattening) {
  run_table({
      {"NOT", kFails},
      {"NOT a", "Clause[(MustNot, a)]"},
      {"NOT a b", "Clause[(MustNot, a), (-, b)]"},
      {"(-a) b", "Clause[(MustNot, a), (-, b)]"},
      {"(a b) c", "Clause[(-, Clause[(-, a), (-, b)]), (-, c)]"},
      {"a NOT b", "Clause[(-, a), (MustNot, b)]"},
      {"a AND NOT b", "Clause[(Must, a), (Must, Clause[(MustNot, b)])]"},
      {"NOT NOT a", "Clause[(MustNot, Clause[(MustNot, a)])]"},
      // Flattening happens once, at the top level only.
      {"((-a) b) c", "Clause[(-, Clause[(-, Clause[(MustNot, a)]), (-, b)]), (-, c)]"},
      {"(x:(a)) b", "Clause[(-, x:a), (-, b)]"},
      {"NOTa", "NOTa"},
  });
}

// A field before a group is applied to each leaf inside, and the group stays a clause even with
// one entry. Inside such a group * is an ordinary word and AND is rejected. Whitespace is uneven:
// title: (a b) parses, title: foo does not. In a field name a backslash is dropped before a
// special character, so a\:b:c has the field a:b, but kept before an ordinary one, as in a\b:c.
TEST(QueryGrammar, FieldsTermGroupsAndEscapes) {
  run_table({
      {"title:foo", "title:foo"},
      {"title: foo", kFails},
      {"title:(a b)", "Clause[(-, title:a), (-, title:b)]"},
      {"title: (a b)", "Clause[(-, title:a), (-, title:b)]"},
      {"title:(+a -'b c'~1)", "Clause[(Must, title:a), (MustNot, title:'b c'~1)]"},
      {"title:()", "Clause[]"},
      {"title:( a)", "Clause[(-, title:a)]"},
      {"title:(a )", kFails},
      {"title:(a AND b)", kFails},
      {"f:(*)", "Clause[(-, f:`*`)]"},
      {"a\\:b:c", "`a:b`:c"},
      {"\\(x\\)\\ y:a", "`(x) y`:a"},
      {"\\(x\\) y:a", kFails},
      {"a\\b:c", "`a\\\\b`:c"},
      {"a-b:c", "a-b:c"},
      {"-b:c", "Clause[(MustNot, b:c)]"},
      {"a\tb:c", "`a\tb`:c"},
      {"a:b:c", kFails},
      {"x:\"\"", "x:\"\""},
  });
}

// A tab, a line break or an escaped space continues a field name, so one name scan passes the
// words after it; each word's own scan must still end where its name ends.
TEST(QueryGrammar, FieldNamesAcrossSeparators) {
  // What decides is whether a colon follows. In a tab b:c the tab belongs to the name, while d tab
  // e has no colon and splits into two words. In the row with two backslashes before the space,
  // the first escapes the second, so the space is not escaped and the name starts afresh at b.
  run_table({
      {"a\tb:c d\te", "Clause[(-, `a\tb`:c), (-, d), (-, e)]"},
      {"d\te a\tb:c", "Clause[(-, d), (-, e), (-, `a\tb`:c)]"},
      {"NOT\ta\tb:c", "Clause[(MustNot, `a\tb`:c)]"},
      {"NOT\tNOT\tx\ty", "Clause[(MustNot, Clause[(MustNot, x)]), (-, y)]"},
      {"ab\\ cd\\ ef:g", "`ab cd ef`:g"},
      {"q\\ r\\", "Clause[(-, `q\\\\`), (-, `r\\\\`)]"},
      {"a\\\\ b:c", "Clause[(-, `a\\\\\\\\`), (-, b:c)]"},
      {"x\\\\\\:y:z", "`x\\\\:y`:z"},
      {"f\t:(a b)", "Clause[(-, `f\t`:a), (-, `f\t`:b)]"},
      {"f\t(a b)", "Clause[(-, f), (-, Clause[(-, a), (-, b)])]"},
  });
}

// Slop and prefix suffixes belong to quoted phrases, and only one may follow; after a bare word, *
// and ~2 are just more characters. An unclosed single quote starts a word, but an unclosed double
// quote fails. Slop must fit 32 bits: 4294967295 passes and one more fails. The literals with \xA0
// and \x80 are split before b because b is a hex digit and would be read into the escape.
TEST(QueryGrammar, QuotesWordsAndSuffixes) {
  run_table({
      {"\"a b\"~2", "\"a b\"~2"},
      {"\"a b\"*", "\"a b\"*"},
      {"\"a b\"~2*", kFails},
      {"foo*", "`foo*`"},
      {"foo~2", "`foo~2`"},
      {"x:-5*", "x:-5*"},
      {"x:-5.5~3", "x:-5.5~3"},
      {"-5*", "Clause[(MustNot, `5*`)]"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"\"it's\"", "\"it's\""},
      {"'a b'", "'a b'"},
      {"'abc", "`'abc`"},
      {"don't", "`don't`"},
      {"\"abc", kFails},
      {"\"a\"~4294967295", "\"a\"~4294967295"},
      {"\"a\"~4294967296", kFails},
      {"\"a\"~007", "\"a\"~7"},
      {"\"a\"~", kFails},
      {"a\xC2\xA0"
       "b",
       kFails},
      {"a\xE3\x80\x80"
       "b",
       kFails},
      {"caf\xC3\xA9", "`caf\xC3\xA9`"},
      {"a\\b!<>=+", "`a\\\\b!<>=+`"},
  });
}

// The boost is dropped when it is within epsilon of 1: 1.0000000000000002 is exactly epsilon away
// and goes, the next double up stays. Overflow gives inf and underflow 0, neither being an error.
// A minus sign stays outside the boost, whereas NOT goes inside it: -a^2 negates a boosted a, NOT
// a^2 boosts a negation.
TEST(QueryGrammar, Boosts) {
  run_table({
      {"a^2", "Boost(a, 2)"},
      {"a^1", "a"},
      {"a^1.0", "a"},
      {"a^1.0000000000000002", "a"},
      {"a^1.0000000000000004", "Boost(a, 1.0000000000000004)"},
      {"a^0", "Boost(a, 0)"},
      {"a^2.5", "Boost(a, 2.5)"},
      {"a^" + std::string(400, '9'), "Boost(a, inf)"},
      {"a^0." + std::string(400, '0') + "1", "Boost(a, 0)"},
      {"(a b)^3", "Boost(Clause[(-, a), (-, b)], 3)"},
      {"NOT a^2", "Boost(Clause[(MustNot, a)], 2)"},
      {"*^2", "Boost(*, 2)"},
      {"x:(a)^2", "Boost(Clause[(-, x:a)], 2)"},
      {"-a^2", "Clause[(MustNot, Boost(a, 2))]"},
      {"a^-1", kFails},
      {"a^.5", kFails},
      {"a^2.", kFails},
      {"a ^2", kFails},
  });
}

// Between brackets * means no bound, but after a comparison it is a literal word, so x:>* has the
// bound `*`. Each end of a bracketed range picks inclusive or exclusive by its own bracket. Sets
// keep duplicates and order. A space after the colon is allowed before IN, * and comparisons, but
// not before a bracketed range.
TEST(QueryGrammar, RangesSetsAndExists) {
  run_table({
      {"x:>=5", "Range(x, Inclusive(5), Unbounded)"},
      {"x: > 5", "Range(x, Exclusive(5), Unbounded)"},
      {"x:<=5", "Range(x, Unbounded, Inclusive(5))"},
      {"x:<-5.5", "Range(x, Unbounded, Exclusive(-5.5))"},
      {"x:>*", "Range(x, Exclusive(`*`), Unbounded)"},
      {">5", "Range(Exclusive(5), Unbounded)"},
      {"x:>=", "x:>="},  // no bound: the operator is an ordinary word
      {"x:[1 TO 5}", "Range(x, Inclusive(1), Exclusive(5))"},
      {"x:{* TO 5]", "Range(x, Unbounded, Inclusive(5))"},
      {"x:{1 TO *}", "Range(x, Exclusive(1), Unbounded)"},
      {"x:[ 1 TO 5 ]", "Range(x, Inclusive(1), Inclusive(5))"},
      {"[a TO b]", "Range(Inclusive(a), Inclusive(b))"},
      {"x:[1 to 5]", kFails},
      {"x: [1 TO 5]", kFails},
      {"x:[-5abc TO 3]", kFails},
      {"x:[1 TO 5", kFails},
      {"x:[2020-01-01T00:00:00Z TO *]", "Range(x, Inclusive(`2020-01-01T00:00:00Z`), Unbounded)"},
      {"x:IN [a 'b c' -1]", "Set(x, [a, `b c`, -1])"},
      {"x:IN [a a]", "Set(x, [a, a])"},
      {"x:IN []", "Set(x, [])"},
      {"x:IN [ ]", "Set(x, [])"},
      {"x: IN [a]", "Set(x, [a])"},
      {"x:IN [a ]", kFails},
      {"x:IN[a]", kFails},
      {"x:IN [a AND]", kFails},
      {"IN [a b]", "Set([a, b])"},
      {"IN abc", kFails},
      {"x:*", "Exists(x)"},
      {"x: *", "Exists(x)"},
      {"x:*abc", kFails},
      {"*", "*"},
      {"*abc", kFails},
      {"+ *", kFails},
      {"x:* y", "Clause[(-, Exists(x)), (-, y)]"},
  });
}

TEST(QueryGrammar, ParseToAstLeavesNothingOnSuccess) {
  auto parsed_ast = parse_to_ast("  a AND b  ");
  ASSERT_TRUE(parsed_ast.has_value());
  EXPECT_TRUE(parsed_ast->first.empty());
  EXPECT_EQ(debug_string(parsed_ast->second), "Clause[(Must, a), (Must, b)]");
  // A stray parenthesis fails the whole parse instead of coming back as unread input.
  EXPECT_FALSE(parse_to_ast("a b)").has_value());
}

// The samples cover sequences cut short, an encoded surrogate, an overlong form and a value past
// the last code point, the last one inside quotes.
TEST(QueryGrammar, InvalidUtf8Fails) {
  for (std::string query :
       {"caf\xE9", "\xFF", "a \xC3", "\xED\xA0\x80", "\xC0\xAF", "\"\xF5\x80\x80\x80\""}) {
    EXPECT_FALSE(parse_query(query).has_value()) << "query bytes of size " << query.size();
  }
}

std::string nested_parens(size_t depth) {
  return std::string(depth, '(') + "a" + std::string(depth, ')');
}

std::string nested_nots(size_t depth) {
  std::string query;
  for (size_t i = 0; i < depth; ++i) query += "NOT ";
  return query + "a";
}

TEST(QueryGrammar, NestingIsCapped) {
  // Each level's boolean continuation fails here and the level falls back to its single form; a
  // parser that parsed the first leaf again for that would take 2^depth steps.
  EXPECT_EQ(parsed(nested_parens(MAX_NESTING_DEPTH)), "a");
  EXPECT_EQ(parsed(nested_parens(MAX_NESTING_DEPTH + 1)), kFails);
  EXPECT_TRUE(parse_query(nested_nots(MAX_NESTING_DEPTH)).has_value());
  EXPECT_FALSE(parse_query(nested_nots(MAX_NESTING_DEPTH + 1)).has_value());

  // Parentheses and NOT count together.
  std::string mixed;
  // Each turn adds two levels, so an even cap is reached exactly and the extra NOT below goes one
  // over. With an odd cap the halving would stop one short and the last check would not hold.
  for (size_t i = 0; i < MAX_NESTING_DEPTH / 2; ++i) mixed += "NOT (";
  mixed += 'a';
  mixed.append(MAX_NESTING_DEPTH / 2, ')');
  EXPECT_TRUE(parse_query(mixed).has_value());
  EXPECT_FALSE(parse_query("NOT " + mixed).has_value());

  // Far past the cap, and unbalanced: a clean failure, not a stack overflow.
  EXPECT_FALSE(parse_query(std::string(1'000'000, '(')).has_value());
  EXPECT_FALSE(parse_query(nested_parens(200'000)).has_value());
  EXPECT_FALSE(parse_query(nested_nots(200'000)).has_value());
  EXPECT_FALSE(parse_query("x " + nested_parens(MAX_NESTING_DEPTH + 1)).has_value());
}

// The cases sit on both sides of the cap: unclosed parentheses exactly at it are a syntax error,
// and one more makes the query too deep. An empty optional means the query parses.
TEST(QueryGrammar, FailuresPastTheCapAreToldApart) {
  using kestrow_query_grammar::query_grammar::parse_query_or_failure;
  using kestrow_query_grammar::query_grammar::ParseFailure;
  const std::pair<std::string, std::optional<ParseFailure>> cases[] = {
      {nested_parens(MAX_NESTING_DEPTH), std::nullopt},
      {nested_parens(MAX_NESTING_DEPTH + 1), ParseFailure::TooDeep},
      {nested_nots(MAX_NESTING_DEPTH + 1), ParseFailure::TooDeep},
      // Too deep wins over what is broken besides.
      {std::string(MAX_NESTING_DEPTH + 1, '(') + "a", ParseFailure::TooDeep},
      {std::string(1'000'000, '('), ParseFailure::TooDeep},
      {std::string(MAX_NESTING_DEPTH, '(') + "a", ParseFailure::Syntax},
      {"a AND", ParseFailure::Syntax},
      {"caf\xE9", ParseFailure::Syntax},
  };
  for (const auto& [query, failure] : cases) {
    const auto result = parse_query_or_failure(query);
    EXPECT_EQ(result.has_value(), !failure) << query.substr(0, 80);
    // The error may be read only when there is no value, so a mismatch in the check above must not
    // reach it.
    if (!result && failure) {
      EXPECT_EQ(result.error(), *failure) << query.substr(0, 80);
    }
    EXPECT_EQ(parse_query(query).has_value(), !failure) << query.substr(0, 80);
  }
}

TEST(QueryGrammar, DeepAndLongQueriesParse) {
  std::string deep = nested_parens(MAX_NESTING_DEPTH);
  // Depth counts the levels open at one time, not the total: two groups at the cap stand side by
  // side.
  EXPECT_EQ(parsed(deep + " " + deep), "Clause[(-, a), (-, a)]");

  // Long flat queries are fine.
  std::string flat;
  // A chain of AND becomes one flat clause and uses no nesting: 20,000 repeats plus the final word
  // give 20,001 entries.
  for (int i = 0; i < 20'000; ++i) flat += "w AND ";
  flat += "w";
  auto tree = parse_query(flat);
  ASSERT_TRUE(tree.has_value());
  ASSERT_NE(tree->as_clause(), nullptr);
  EXPECT_EQ(tree->as_clause()->entries.size(), 20'001u);
}

}  // namespace
