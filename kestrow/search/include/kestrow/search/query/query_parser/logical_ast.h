// LogicalAst: a parsed query resolved against a schema: clauses of (Occur, child), boosts, and
// literals whose field names and words have become terms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/range_bound.h"
#include "kestrow_query_grammar/occur.h"

namespace kestrow::search::query::query_parser {

using kestrow_query_grammar::occur::Occur;

struct TermLiteral {
  documents::schema::Term term;
};
struct PhraseLiteral {
  std::vector<std::pair<uint64_t, documents::schema::Term>> terms;  // (token position, term)
  uint32_t slop = 0;
  bool prefix = false;
};
struct RangeLiteral {
  std::string field;
  documents::schema::Type value_type;
  Bound<documents::schema::Term> lower;
  Bound<documents::schema::Term> upper;
};
struct SetLiteral {
  documents::schema::Field field;
  documents::schema::Type value_type;
  std::vector<documents::schema::Term> terms;
};
struct AllLiteral {};

using LogicalLiteral =
    std::variant<TermLiteral, PhraseLiteral, RangeLiteral, SetLiteral, AllLiteral>;

class LogicalAst {
 public:
  struct Clause {
    std::vector<std::pair<Occur, LogicalAst>> children;
  };
  struct Literal {
    std::unique_ptr<LogicalLiteral> literal;
  };
  struct Boost {
    std::unique_ptr<LogicalAst> child;
    float boost;
  };
  using Node = std::variant<Clause, Literal, Boost>;

  static LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> children) {
    return LogicalAst(Clause{std::move(children)});
  }
  static LogicalAst literal(LogicalLiteral literal) {
    return LogicalAst(Literal{std::make_unique<LogicalLiteral>(std::move(literal))});
  }
  // The tree itself when |boost - 1| is below the f32 epsilon, else a Boost node.
  static LogicalAst boosted(LogicalAst child, float boost);

  const Node& node() const { return node_; }
  Node& node() { return node_; }

 private:
  explicit LogicalAst(Node node) : node_(std::move(node)) {}
  Node node_;
};

}  // namespace kestrow::search::query::query_parser
