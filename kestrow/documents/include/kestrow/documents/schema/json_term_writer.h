// JsonTermWriter: builds the terms of a JSON field in a borrowed, reusable Term buffer:
//   field (4 bytes), "j", the path segments each followed by 0x01 except the last, which is
//   followed by 0x00, the value's type code, the value bytes.
// The writer remembers where each pushed segment ends, so it can add segments, close the path
// with a type code, and close it again with another type (closing always starts from the end of
// the path). With expand_dots, a "." inside a segment separates segments too.
//
// convert_to_fast_value_and_get_term and set_string_and_get_terms give the terms a JSON value's
// text was indexed under: the typed term when the text reads as a date, number or bool, and one
// text term per token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"

namespace kestrow::documents::core::json_utils {

class JsonTermWriter {
 public:
  // `term` must hold only its 5-byte header (otherwise an assertion failure "assertion failed:
  // self.is_empty()"); a fresh Term::with_capacity(100) serves. Writes the field and "j", then
  // pushes every segment of the dotted, backslash-escaped `json_path` (at least one, possibly
  // empty).
  static JsonTermWriter from_field_and_json_path(schema::Field field, std::string_view json_path,
                                                 bool expand_dots, schema::Term& term);

  void push_path_segment(std::string_view segment);
  // Cuts the buffer back to the end of the path, ends the path with 0x00 and appends the code.
  void close_path_and_set_type(schema::Type typ);

  const schema::Term& term() const { return *term_; }
  schema::Term& term_mut() { return *term_; }

 private:
  JsonTermWriter(schema::Term& term, bool expand_dots) : term_(&term), expand_dots_(expand_dots) {
    path_stack_.reserve(10);
    path_stack_.push_back(0);
  }
  void trim_to_end_of_path() { term_->truncate_value_bytes(path_stack_.back()); }
  void set_last_byte(uint8_t b);

  schema::Term* term_;
  // Per pushed level, the number of value bytes up to and including the byte after its segment;
  // the first entry (0) stands for no segment at all.
  std::vector<size_t> path_stack_;
  bool expand_dots_;
};

// The first of: an RFC 3339 date-time with offset ("d", UTC seconds), a signed 64-bit integer
// ("i"), an unsigned one too large for i64 ("u"), a float ("f"), "true"/"false" ("o") that reads
// the whole text, closed and written into the buffer; a copy of the term is returned. Nothing
// when none reads it (the buffer is then left as it was). A date-time whose UTC instant does not
// fit the engine's date range gives no date term.
std::optional<schema::Term> convert_to_fast_value_and_get_term(JsonTermWriter& writer,
                                                               std::string_view text);

// Closes the path with "s" and gives, in token order, each token's position with a copy of the
// term holding the token's text.
std::vector<std::pair<uint64_t, schema::Term>> set_string_and_get_terms(
    JsonTermWriter& writer, std::string_view text, tokenizer::TextAnalyzer& analyzer);

}  // namespace kestrow::documents::core::json_utils
