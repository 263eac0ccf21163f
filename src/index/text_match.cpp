#include "index/text_match.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <cstdint>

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
