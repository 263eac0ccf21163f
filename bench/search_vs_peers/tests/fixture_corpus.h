#pragma once
// A small corpus for the peers' tests: hand-written lines that exercise the tokenization, then
// generated lines from a 200-word vocabulary with a steep frequency curve, so queries of every kind
// have from none to hundreds of matches and single terms have many ties and many distinct scores.
#include <cstdint>
#include <string>

#include "bench_corpus/corpus.h"

namespace search_vs_peers::testing {

inline const std::string kLongWord(40, 'q');  // the tokenizer drops it; it still takes a position

// Long words of 2-, 3- and 4-byte letters, each kept (16 to 39 bytes) or dropped (40 bytes or
// more), at the start, in the middle and at the end of a line.
inline constexpr const char* kGreek36 = "Ηλεκτρομαγνητισμός";
inline constexpr const char* kGreek40 = "Ηλεκτρομαγνητισμόςαα";
inline constexpr const char* kGeorgian39 = "სამართლიანობა";
inline constexpr const char* kGeorgian42 = "სამართლიანობაა";
inline constexpr const char* kDeseret28 = "𐐔𐐯𐑅𐐯𐑉𐐯𐐻";  // a capital first
inline constexpr const char* kDeseret40 = "𐐔𐐯𐑅𐐯𐑉𐐯𐐻𐐯𐐻𐐯";

inline bench_corpus::Corpus fixture_corpus() {
  bench_corpus::Corpus c{
      .name = "fixture",
      .documents = {
          // A long word before any word beyond ASCII: no tokenizer buffer
          // has grown yet.
          "The quick brown fox jumps over the lazy dog, electromagnetism.",  // 0
          "Don't panic: CAFÉ au lait, abc123!",                              // 1
          "red " + kLongWord + " fox",                                       // 2
          "red fox and a red hen",                                           // 3
          "foo_bar baz",                                                     // 4
          "=== ---",                                                         // 5: no token
          "Electromagnetism, responsibilities and characterization",         // 6
          std::string("a lecture on ") + kGreek36 + " and electromagnetism",
          std::string("Pseudopseudohypoparathyroidismforeverly ") + kGeorgian39,
          std::string(kDeseret28) + " " + kGreek40 + " " + kGeorgian42 + " " + kDeseret40 +
              " characterization",                                                             // 9
          std::string("internationalization of ") + kGeorgian39 + " ends with " + kDeseret28,  // 10
      }};
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int d = 0; d < 1500; ++d) {
    std::string line;
    const int words = 2 + static_cast<int>(next() % 15);
    for (int w = 0; w < words; ++w) {
      const uint64_t word = (next() % 200) * (next() % 200) / 200;
      line += "w" + std::to_string(word) + (w + 1 < words ? " " : ".");
    }
    c.documents.push_back(line);
  }
  return c;
}

}  // namespace search_vs_peers::testing
