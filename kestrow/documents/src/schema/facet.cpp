/*
 * Converts facets between slash-separated path text and an encoded string that marks level breaks
 * with FACET_SEP_BYTE. Parsing resolves backslash escapes and printing puts them back, so
 * "/a\/b/c" is held as "a/b", the separator, "c", and prints the same again.
 */
#include "kestrow/documents/schema/facet.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow::documents::schema {

std::string FacetParseError::debug_string() const {
  return kestrow_common::debug_tuple("FacetParseError", text);
}

std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return std::unexpected(FacetParseError{std::string(text)});
  std::string encoded;
  encoded.reserve(text.size() - 1);
  bool escaped = false;
  // Byte by byte: "/" and "\" are ASCII, so an escaped multi-byte character comes out whole.
  for (char c : text.substr(1)) {
    if (escaped) {
      encoded.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '/') {
      encoded.push_back(FACET_SEP_BYTE);
    } else {
      encoded.push_back(c);
    }
  }
  // The leading slash is not kept: "/" encodes to an empty string, which to_string turns back into
  // "/".
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 1);
  out.push_back('/');
  for (char c : encoded_) {
    if (c == FACET_SEP_BYTE) {
      out.push_back('/');
    } else {
      // Literal slashes need the escape, or from_text would read them as level breaks.
      if (c == '/' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrow::documents::schema
