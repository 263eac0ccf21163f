#pragma once
// The one fold of text for search, and a plain rule of matching folded text as a substring. No
// search matches by that rule any more: the index, the marker lists and the assistant server's scans
// all match as the index's parser and pipeline read the query (marker_query.h).
//
// `fold` is Unicode's NFKC_Casefold (ICU's "nfkc_cf" normalizer) of the whole text: canonically
// equivalent text folds alike (U+1F77, iota with oxia, and U+03AF, iota with tonos, both become
// U+03AF; a letter and its combining accent become the accented letter), a compatibility form
// becomes what it stands for (the ligature "ﬂ" becomes "fl", full-width "Ａ" becomes "a"), and case
// is folded in full ("Straße" and "STRASSE" both become "strasse"; capital and final sigma become
// σ). Letters with accents stay distinct from those without: "ö" is not "o". One decomposition is
// ours, before that fold: a dotless i (U+0131) carrying a mark above is the letter i under it, as
// TeX writes an accented i ("Luı́s", U+0131 U+0301, folds as "Luís"). The lecture index
// folds its text and its queries the same way (engine/lecture_schema.h), word by word.
//
// A text matches a query when the text's folded form contains the query's folded form, byte for
// byte. The query is used with its spaces; an empty query matches every text.
#include <string>
#include <string_view>

namespace marrowby_lib::index {

// The NFKC case fold of UTF-8 text; ASCII text is only lower-cased.
std::string fold(std::string_view text);

// Appends the fold of `text` to `out` (which is otherwise left as it is).
void append_fold(std::string_view text, std::string& out);

class TextMatcher {
 public:
  explicit TextMatcher(std::string_view query) : needle_(fold(query)) {}
  bool matches(std::string_view text) const;
  // The same for a text already folded (fold's).
  bool matches_folded(std::string_view folded) const {
    return folded.find(needle_) != std::string_view::npos;
  }

 private:
  std::string needle_;
};

}  // namespace marrowby_lib::index
