#pragma once
// The rule by which the library scans match text (the assistant server's searches without the
// index, and both programs' marker searches): a text matches a query when the text's lower-case
// form contains the query's lower-case form, byte for byte. Lower-casing is Unicode's full mapping
// applied to the whole string, with the context rule for capital sigma (a final Σ becomes ς),
// unlike the search index's tokenizer, which maps one character at a time. The query is used with
// its spaces; an empty query matches every text.
#include <string>
#include <string_view>

namespace marrowby_lib::index {

// The full Unicode lower-case form of UTF-8 text (root locale, no language-specific rules).
std::string to_lower(std::string_view text);

class TextMatcher {
 public:
  explicit TextMatcher(std::string_view query) : needle_(to_lower(query)) {}
  bool matches(std::string_view text) const;
  // The same for a text already in lower-case form (to_lower's).
  bool matches_lowered(std::string_view lowered) const {
    return lowered.find(needle_) != std::string_view::npos;
  }

 private:
  std::string needle_;
};

}  // namespace marrowby_lib::index
