// Occur: how a clause takes part in its parent query.
//
// `Should` clauses may match, `Must` clauses have to match, `MustNot` clauses exclude. A clause
// written without a sign carries no Occur at all (std::optional<Occur> is empty). The printed forms
// "Should", "Must" and "MustNot" are what debug renderings of queries show.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace kestrow_query_grammar::occur {

enum class Occur : uint8_t {
  Should,
  Must,
  MustNot,
};

// The printed form: "Should", "Must" or "MustNot".
std::string_view to_string(Occur occur);

}  // namespace kestrow_query_grammar::occur

template <>
struct fmt::formatter<kestrow_query_grammar::occur::Occur> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(kestrow_query_grammar::occur::Occur occur, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrow_query_grammar::occur::to_string(occur),
                                                    ctx);
  }
};
