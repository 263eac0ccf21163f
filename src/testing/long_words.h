#pragma once
// A library for searching words of every length end to end: one session whose transcript lines,
// notes and slide pages each hold one word of 16 to 39 bytes (ASCII, and Greek, Georgian and
// Deseret letters of 2, 3 and 4 bytes; at the start, in the middle or at the end of the text) or
// one of 40 bytes or more, which the index drops. Each kept word is in exactly one transcript line,
// one note and one slide page of the session; a dropped word is there too, so that only the index
// leaves it out (a scan of the files would find it).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace marrowby_lib::testing {

struct LongWord {
  std::string word;  // as the library holds it
  bool kept;         // at most 39 bytes: found by the index
};

inline const std::vector<LongWord>& long_words() {
  static const std::vector<LongWord> words = {
      {"Electromagnetism", true},                         // 16 bytes
      {"responsibilities", true},                         // 16
      {"Internationalization", true},                     // 20
      {"pseudopseudohypoparathyroidismforeverly", true},  // 39
      {"Θερμότητα", true},                                // 18 bytes of Greek
      {"Ηλεκτρομαγνητισμός", true},                       // 36
      {"ფიზიკა", true},                                   // 18 bytes of Georgian
      {"სამართლიანობა", true},                            // 39
      {"𐐔𐐯𐑅𐐯𐑉𐐯𐐻", true},                                  // 28 bytes of Deseret, a capital first
      {"pneumonoultramicroscopicsilicovolcanoconiosis", false},  // 45
      {"Ηλεκτρομαγνητισμόςαα", false},                           // 40
      {"სამართლიანობაა", false},                                 // 42
      {"𐐔𐐯𐑅𐐯𐑉𐐯𐐻𐐯𐐻𐐯", false},                                     // 40
  };
  return words;
}

// The three texts of word k: a transcript line ending in it, a note beginning with it and a slide
// page holding it in the middle.
inline std::string long_word_line(size_t k) { return "today we meet " + long_words()[k].word; }
inline std::string long_word_note(size_t k) { return long_words()[k].word + " is on the exam"; }
inline std::string long_word_page(size_t k) {
  return "slide " + std::to_string(k) + ": " + long_words()[k].word + " explained";
}

// Writes course "Physics", session "s1" below the library root `root`: events.jsonl (a
// transcript line and a note per word), session.json with one document and its slide-text file (a
// page per word).
inline void write_long_words_library(const std::filesystem::path& root) {
  const auto folder = root / "Physics" / "s1";
  std::string events;
  nlohmann::json pages = nlohmann::json::array();
  for (size_t k = 0; k < long_words().size(); ++k) {
    const int at = static_cast<int>(k) * 1000 + 500;
    events += nlohmann::json{{"t", "transcript"}, {"text", long_word_line(k)}, {"timestamp_ms", at}}
                  .dump() +
              "\n";
    events += nlohmann::json{{"t", "slide_annotation"},
                             {"annotation_id", "n" + std::to_string(k)},
                             {"kind", "text"},
                             {"document_id", "doc_0"},
                             {"slide_page", k + 1},
                             {"timestamp_ms", at + 1},
                             {"geometry", {{"content", long_word_note(k)}}}}
                  .dump() +
              "\n";
    pages.push_back({{"index", k + 1}, {"text", long_word_page(k)}});
  }
  write_file(folder / "events.jsonl", events);
  write_file(folder / "session.json",
             nlohmann::json{{"session_id", "s1"},
                            {"course", "Physics"},
                            {"documents", {{{"id", "doc_0"}, {"pdf_filename", "deck.pdf"}}}}}
                 .dump(2));
  write_file(folder / "deck.pdf.text.json", nlohmann::json{{"pages", pages}}.dump(2));
}

}  // namespace marrowby_lib::testing
