#include "index/text_match.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <optional>

namespace marrowby_lib::index {

namespace {

// The normalizer of the process, made once by ICU and then only read (normalizing takes it as
// const, so searches and indexing threads may share it).
const icu::Normalizer2* nfkc_casefold() {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(err);
    return U_FAILURE(err) ? nullptr : n;
  }();
  return normalizer;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The dotless i (U+0131) that carries a mark above, as TeX writes an accented i (\'\i, "Luı́s"),
// is the letter i under that accent: it is read as "i", so that "ı́" folds as "í" does. A dotless
// i on its own, or under a mark below only, is the letter of its own that Turkish writes.
constexpr std::string_view kDotlessI = "\xC4\xB1";

// Whether the marks that follow `at` (combining, not starters) hold one that stands above.
bool mark_above_follows(std::string_view text, size_t at) {
  int32_t i = static_cast<int32_t>(at);
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) return false;
    const uint8_t cc = u_getCombiningClass(c);
    if (cc == 0) return false;
    if (cc == 230) return true;
  }
  return false;
}

// The text with every dotless i that carries a mark above written as "i"; none when it has none.
std::optional<std::string> dotless_i_as_i(std::string_view text) {
  size_t at = text.find(kDotlessI);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t from = 0;
  for (; at != std::string_view::npos; at = text.find(kDotlessI, at + kDotlessI.size())) {
    if (!mark_above_follows(text, at + kDotlessI.size())) continue;
    out.append(text.substr(from, at - from));
    out.push_back('i');
    from = at + kDotlessI.size();
  }
  if (from == 0) return std::nullopt;
  out.append(text.substr(from));
  return out;
}

}  // namespace

void append_fold(std::string_view text, std::string& out) {
  // NFKC changes no ASCII character, and the case fold of an ASCII letter is its lower case.
  if (is_ascii(text)) {
    const size_t at = out.size();
    out.append(text);
    for (size_t i = at; i < out.size(); ++i) {
      const char c = out[i];
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  const std::optional<std::string> undotted = dotless_i_as_i(text);
  if (undotted) text = *undotted;
  const icu::Normalizer2* normalizer = nfkc_casefold();
  // ICU takes lengths as 32-bit numbers; no text of a lecture comes near.
  if (normalizer == nullptr || text.size() > static_cast<size_t>(INT32_MAX / 4)) {
    out.append(text);
    return;
  }
  const size_t at = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  if (U_FAILURE(err)) {
    out.resize(at);
    out.append(text);
  }
}

std::string fold(std::string_view text) {
  std::string out;
  append_fold(text, out);
  return out;
}

bool TextMatcher::matches(std::string_view text) const {
  return fold(text).find(needle_) != std::string::npos;
}

}  // namespace marrowby_lib::index
