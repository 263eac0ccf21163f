// Words of a chosen byte length, in ASCII or in letters of two, three or four bytes, upper and
// lower case in turn, each with its lower-case form, and values that hold one such word at the
// start, in the middle or at the end among short fillers. Everything is put together byte by byte
// here, so that tests of the tokenizers and of search can compare with it instead of with what a
// tokenizer makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrow::testing {

struct LetterScript {
  const char* name;
  const char* upper;  // one letter and its lower case, of `width` bytes each
  const char* lower;
  size_t width;
};

inline constexpr LetterScript kLetterScripts[] = {
    {"ASCII", "Q", "q", 1},
    {"2-byte", "\xD0\x96", "\xD0\xB6", 2},                  // Cyrillic zhe
    {"3-byte", "\xE2\xB0\x80", "\xE2\xB0\xB0", 3},          // Glagolitic az
    {"4-byte", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 4},  // Deseret long i
};

struct ShapedWord {
  std::string text;
  std::string lower;
};

// A word of exactly `bytes` bytes: bytes % width ASCII letters first, then the script's letter.
inline ShapedWord shaped_word(const LetterScript& script, size_t bytes) {
  ShapedWord w;
  for (size_t i = 0; i < bytes % script.width; ++i) {
    w.text += i % 2 == 0 ? 'K' : 'k';
    w.lower += 'k';
  }
  for (size_t i = 0; i < bytes / script.width; ++i) {
    w.text += i % 2 == 0 ? script.upper : script.lower;
    w.lower += script.lower;
  }
  return w;
}

enum class Placement { Alone, Start, Middle, End };
inline constexpr Placement kPlacements[] = {Placement::Alone, Placement::Start, Placement::Middle,
                                            Placement::End};
inline const char* placement_name(Placement p) {
  switch (p) {
    case Placement::Alone:
      return "alone";
    case Placement::Start:
      return "start";
    case Placement::Middle:
      return "middle";
    case Placement::End:
      break;
  }
  return "end";
}

struct PlacedPart {
  std::string text, lower;
  uint64_t from, to;  // byte offsets in the value
};

// The value's words, separated by single spaces, the shaped word at its place among fillers
// without vowels (which the English stemmer leaves as they are).
inline std::vector<PlacedPart> placed_parts(const ShapedWord& word, Placement placement) {
  std::vector<ShapedWord> parts;
  const ShapedWord a{"bcd", "bcd"}, b{"fgh", "fgh"};
  switch (placement) {
    case Placement::Alone:
      parts = {word};
      break;
    case Placement::Start:
      parts = {word, a, b};
      break;
    case Placement::Middle:
      parts = {a, word, b};
      break;
    case Placement::End:
      parts = {a, b, word};
      break;
  }
  std::vector<PlacedPart> out;
  uint64_t at = 0;
  for (const ShapedWord& p : parts) {
    out.push_back({p.text, p.lower, at, at + p.text.size()});
    at += p.text.size() + 1;
  }
  return out;
}

inline std::string value_of(const std::vector<PlacedPart>& parts) {
  std::string value;
  for (const PlacedPart& p : parts) value += (value.empty() ? "" : " ") + p.text;
  return value;
}

}  // namespace kestrow::testing
