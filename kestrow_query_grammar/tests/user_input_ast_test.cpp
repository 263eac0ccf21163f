/*
 * Exercises the syntax tree's own operations: changing a leaf's field, copying, comparing and
 * printing. Literals start from word and then differ in a single member, so a failed comparison
 * points at that member. The copy test takes its tree from parse_query to get a clause, a boost
 * and a nested group at once. The printing test supports the grammar's table tests, which see
 * trees only as debug_string text.
 */
#include "kestrow_query_grammar/user_input_ast.h"

#include <gtest/gtest.h>

#include "kestrow_query_grammar/query_grammar.h"

namespace {

using namespace kestrow_query_grammar::user_input_ast;
using kestrow_query_grammar::occur::Occur;
using kestrow_query_grammar::query_grammar::parse_query;

// Delimiter, slop and prefix keep their default values, so a test sets only the member it is
// about.
UserInputLiteral word(std::string phrase) {
  return UserInputLiteral{.field = std::nullopt, .phrase = std::move(phrase)};
}

TEST(Occur, PrintedForms) {
  EXPECT_EQ(fmt::format("{} {} {}", Occur::Should, Occur::Must, Occur::MustNot),
            "Should Must MustNot");
}

TEST(SetField, ReplacesOrClearsTheFieldByLeafKind) {
  UserInputLiteral literal = word("a");
  literal.field = "old";
  literal.slop = 3;
  // The leaf is built from a copy, so literal still has the field "old" when the second call
  // clears it.
  UserInputLeaf set_literal = set_field(UserInputLeaf(literal), "title");
  ASSERT_NE(set_literal.get_if<UserInputLiteral>(), nullptr);
  EXPECT_EQ(set_literal.get_if<UserInputLiteral>()->field, "title");
  // Only the field changes; the slop of 3 must come through untouched.
  EXPECT_EQ(set_literal.get_if<UserInputLiteral>()->slop, 3u);
  EXPECT_EQ(set_field(UserInputLeaf(literal), std::nullopt).get_if<UserInputLiteral>()->field,
            std::nullopt);

  UserInputLeaf::Range range{.field = "old",
                             .lower = UserInputBound::inclusive("1"),
                             .upper = UserInputBound::unbounded()};
  EXPECT_EQ(debug_string(set_field(range, "x")), "Range(x, Inclusive(1), Unbounded)");
  EXPECT_EQ(debug_string(set_field(range, std::nullopt)), "Range(Inclusive(1), Unbounded)");

  UserInputLeaf::Set set{.field = std::nullopt, .elements = {"a", "a"}};
  EXPECT_EQ(debug_string(set_field(set, "x")), "Set(x, [a, a])");

  // A leaf that matches everything has no field to set, so the new name is ignored and the leaf
  // comes back equal.
  EXPECT_EQ(set_field(UserInputLeaf::All{}, "x"), UserInputLeaf(UserInputLeaf::All{}));
  EXPECT_EQ(debug_string(set_field(UserInputLeaf::Exists{"old"}, "price")), "Exists(price)");
}

TEST(SetFieldDeathTest, ExistsWithoutAFieldStopsWithItsMessage) {
  // Clearing the field of an Exists leaf ends the process instead of returning an error, so
  // callers must rule that out first. The statement runs in a child process, and its error output
  // is matched against the text.
  EXPECT_DEATH(set_field(UserInputLeaf::Exists{"price"}, std::nullopt),
               "Exist query without a field isn't allowed");
}

TEST(UserInputAst, CopiesAreDeep) {
  auto original = parse_query("title:(a b)^2 NOT c");
  ASSERT_TRUE(original.has_value());
  // The text is taken before the copy is changed, because a shared node would alter the original
  // as well and a later rendering could not show it.
  const std::string before = debug_string(*original);

  UserInputAst copy = *original;
  EXPECT_EQ(copy, *original);
  // Change the copy at every level it owns: the clause, the boost, the leaf inside.
  auto& entries = copy.as_clause()->entries;
  // The indexes rely on the parsed shape: entry 0 is the boosted title group and entry 1 is the
  // negated c.
  entries[0].ast.as_boost()->factor = 5.0;
  auto& group = entries[0].ast.as_boost()->ast->as_clause()->entries;
  group[0].ast.as_leaf()->leaf->get_if<UserInputLiteral>()->phrase = "changed";
  // Removes the negated c. The reference group stays valid, since it points into entry 0, which is
  // not touched.
  entries.pop_back();

  EXPECT_EQ(debug_string(*original), before);
  EXPECT_FALSE(copy == *original);
  EXPECT_EQ(debug_string(copy), "Clause[(-, Boost(Clause[(-, title:changed), (-, title:b)], 5))]");

  UserInputAst assigned = UserInputAst::empty_clause();
  // Assigning over an existing tree is a separate path from copy construction, so it is checked on
  // its own.
  assigned = *original;
  EXPECT_EQ(assigned, *original);
}

TEST(UserInputAst, EqualityLooksAtEveryPart) {
  auto leaf = [](UserInputLiteral literal) { return UserInputAst::leaf(std::move(literal)); };
  UserInputLiteral base = word("a");
  UserInputLiteral quoted = base;
  quoted.delimiter = Delimiter::DoubleQuotes;
  UserInputLiteral prefixed = base;
  prefixed.prefix = true;
  UserInputLiteral fielded = base;
  fielded.field = "f";

  EXPECT_EQ(leaf(base), leaf(word("a")));
  EXPECT_FALSE(leaf(base) == leaf(quoted));
  EXPECT_FALSE(leaf(base) == leaf(prefixed));
  EXPECT_FALSE(leaf(base) == leaf(fielded));
  EXPECT_FALSE(UserInputAst::boost(leaf(base), 2.0) == UserInputAst::boost(leaf(base), 3.0));
  // Nodes of different kinds differ even when the boost wraps the very leaf it is compared with.
  EXPECT_FALSE(UserInputAst::boost(leaf(base), 2.0) == leaf(base));

  std::vector<UserInputAst::Entry> with_occur;
  with_occur.push_back({Occur::Must, leaf(base)});
  std::vector<UserInputAst::Entry> without_occur;
  without_occur.push_back({std::nullopt, leaf(base)});
  // Both clauses hold the same leaf, so only the occur can tell them apart: Must against none.
  EXPECT_FALSE(UserInputAst::clause(with_occur) == UserInputAst::clause(without_occur));
  EXPECT_FALSE(UserInputAst::clause(with_occur) == UserInputAst::empty_clause());
}

// Trees that differ must print differently, or the table tests could not tell them apart.
TEST(DebugString, TellsApartTreesThatLookAlike) {
  auto lit = [](std::string phrase, Delimiter delimiter, uint32_t slop, bool prefix,
                std::optional<std::string> field) {
    return debug_string(UserInputLeaf(UserInputLiteral{.field = std::move(field),
                                                       .phrase = std::move(phrase),
                                                       .delimiter = delimiter,
                                                       .slop = slop,
                                                       .prefix = prefix}));
  };
  const auto U = Delimiter::Unquoted;
  // The entries are near twins: the word foo* beside a prefix foo, the word foo~2 beside foo with
  // slop 2, a colon in the field or in the phrase, words spelled like All and Exists(x), and a set
  // with the one element "a, b" beside a set of two.
  std::vector<std::string> rendered = {
      lit("foo*", U, 0, false, std::nullopt),
      lit("foo", U, 0, true, std::nullopt),
      lit("foo~2", U, 0, false, std::nullopt),
      lit("foo", U, 2, false, std::nullopt),
      lit("foo", Delimiter::SingleQuotes, 0, false, std::nullopt),
      lit("foo", Delimiter::DoubleQuotes, 0, false, std::nullopt),
      lit("*", U, 0, false, std::nullopt),
      lit("", U, 0, false, std::nullopt),
      lit("c", U, 0, false, "a:b"),
      lit("b:c", U, 0, false, "a"),
      lit("b c", U, 0, false, std::nullopt),
      lit("All", U, 0, false, std::nullopt),
      lit("Exists(x)", U, 0, false, std::nullopt),
      debug_string(UserInputLeaf(UserInputLeaf::All{})),
      debug_string(UserInputLeaf(UserInputLeaf::Exists{"x"})),
      debug_string(UserInputLeaf(UserInputLeaf::Set{.field = std::nullopt, .elements = {"a, b"}})),
      debug_string(
          UserInputLeaf(UserInputLeaf::Set{.field = std::nullopt, .elements = {"a", "b"}})),
  };
  for (size_t i = 0; i < rendered.size(); ++i) {
    // Starting at i + 1 compares each pair once and no entry with itself: 17 strings make 136
    // pairs.
    for (size_t j = i + 1; j < rendered.size(); ++j) {
      EXPECT_NE(rendered[i], rendered[j]) << i << " and " << j;
    }
  }
  EXPECT_EQ(fmt::format("{}", UserInputAst::leaf(word("a"))), "a");
}

}  // namespace
