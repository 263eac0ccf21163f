/*
 * Gives each occur value the fixed name that the debug notation prints in front of a clause entry.
 */
#include "kestrow_query_grammar/occur.h"

namespace kestrow_query_grammar::occur {

std::string_view to_string(Occur occur) {
  switch (occur) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "Should";
}

}  // namespace kestrow_query_grammar::occur
