// Facet: a path in a hierarchy, held as its encoded text (segments joined by the byte 0x00, no
// leading separator; the root is the empty text). Its text form is "/" + segments joined by "/",
// with "/" and "\" inside a segment escaped by a backslash: /electronics/phones, /a\/b.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace kestrow::documents::schema {

inline constexpr char FACET_SEP_BYTE = '\x00';

struct FacetParseError {
  std::string text;
  // "Failed to parse the facet string: 'a/b'"
  std::string to_string() const { return "Failed to parse the facet string: '" + text + "'"; }
  std::string debug_string() const;
};

class Facet {
 public:
  // The root facet.
  Facet() = default;
  static Facet root() { return Facet(); }
  // From the encoded text, taken as it is.
  static Facet from_encoded_string(std::string encoded) { return Facet(std::move(encoded)); }
  // From the text form; empty text or a first character other than "/" is an error.
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // The text form (Display).
  std::string to_string() const;
  // Facet(/a/b)
  std::string debug_string() const { return "Facet(" + to_string() + ")"; }

  friend auto operator<=>(const Facet&, const Facet&) = default;
  friend bool operator==(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace kestrow::documents::schema
