/*
 * Writes the bytes of terms that lie under a path inside a JSON field: path segments, an
 * end-of-path byte, a type code, then the value. The path is pushed segment by segment, and
 * path_stack_ keeps the term length after each push. The two free functions then close the path
 * and append either one typed value or one token after another behind the same prefix.
 */
#include "kestrow/documents/schema/json_term_writer.h"

#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow/documents/schema/json_utils.h"
#include "kestrow/documents/schema/number_text.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/datetime.h"

namespace kestrow::documents::core::json_utils {

using schema::json_path_writer::JSON_END_OF_PATH;
using schema::json_path_writer::JSON_PATH_SEGMENT_SEP;

JsonTermWriter JsonTermWriter::from_field_and_json_path(schema::Field field,
                                                        std::string_view json_path,
                                                        bool expand_dots, schema::Term& term) {
  // set_field_and_type asserts that the term is empty, so a reused term must be cleared first.
  term.set_field_and_type(field, schema::Type::Json);
  JsonTermWriter writer(term, expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push_path_segment(segment);
  return writer;
}

// Swaps the byte by cutting it off and appending b, which leaves the length unchanged and the
// lengths on path_stack_ valid.
void JsonTermWriter::set_last_byte(uint8_t b) {
  const size_t len = term_->len_bytes();
  KESTROW_ASSERT(len > 0, "JSON term has no path to close");
  term_->truncate_value_bytes(len - 1);
  const uint8_t byte[1] = {b};
  term_->append_bytes(byte);
}

void JsonTermWriter::push_path_segment(std::string_view segment) {
  trim_to_end_of_path();
  // A closed path ends with 0x00 where the next segment needs its separator back.
  if (path_stack_.size() > 1) set_last_byte(JSON_PATH_SEGMENT_SEP);
  const std::string_view sep(&JSON_PATH_SEGMENT_SEP, 1);
  if (expand_dots_) {
    // With "a.b" this writes a, a separator, b and a separator, yet one length is pushed below, so
    // both parts count as one level.
    for (size_t dot; (dot = segment.find('.')) != std::string_view::npos;) {
      term_->append_bytes(segment.substr(0, dot));
      term_->append_bytes(sep);
      segment.remove_prefix(dot + 1);
    }
  }
  term_->append_bytes(segment);
  term_->append_bytes(sep);
  path_stack_.push_back(term_->len_bytes());
}

// The closing byte overwrites the last separator rather than following it.
void JsonTermWriter::close_path_and_set_type(schema::Type typ) {
  KESTROW_ASSERT(path_stack_.size() > 1, "JSON term has no path to close");
  trim_to_end_of_path();
  set_last_byte(static_cast<uint8_t>(JSON_END_OF_PATH));
  const uint8_t code[1] = {schema::type_code(typ)};
  term_->append_bytes(code);
}

// The order of attempts decides the type: "42" becomes I64, "9223372036854775808" fails parse_i64
// and becomes U64, "1.5" becomes F64. On nullopt the writer is untouched.
std::optional<schema::Term> convert_to_fast_value_and_get_term(JsonTermWriter& writer,
                                                               std::string_view text) {
  schema::Type typ;
  uint64_t value;
  if (const auto date = kestrow_common::DateTime::from_rfc3339(text)) {
    typ = schema::Type::Date;
    // Whole seconds, as in Term::from_field_date, so that both routes give equal values.
    value = schema::i64_to_u64(
        date->truncate(kestrow_common::DateTimePrecision::Seconds).into_timestamp_nanos());
  } else if (const auto i = schema::parse_i64(text)) {
    typ = schema::Type::I64;
    value = schema::i64_to_u64(*i);
  } else if (const auto u = schema::parse_u64(text)) {
    typ = schema::Type::U64;
    value = *u;
  } else if (const auto f = schema::parse_f64(text)) {
    typ = schema::Type::F64;
    value = schema::f64_to_u64(*f);
  } else if (text == "true" || text == "false") {
    typ = schema::Type::Bool;
    value = text == "true" ? 1 : 0;
  } else {
    return std::nullopt;
  }
  writer.close_path_and_set_type(typ);
  uint8_t be[8];
  // Most significant byte first, so 258 ends in the bytes 1 and 2.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  writer.term_mut().append_bytes(be);
  return writer.term();
}

std::vector<std::pair<uint64_t, schema::Term>> set_string_and_get_terms(
    JsonTermWriter& writer, std::string_view text, tokenizer::TextAnalyzer& analyzer) {
  writer.close_path_and_set_type(schema::Type::Str);
  const size_t path_len = writer.term().len_bytes();
  std::vector<std::pair<uint64_t, schema::Term>> terms;
  tokenizer::BoxTokenStream stream = analyzer.token_stream(text);
  while (stream.advance()) {
    const tokenizer::Token& token = stream.token();
    // Drops the previous token but keeps path and type code; the last token stays in the writer
    // after the loop.
    writer.term_mut().truncate_value_bytes(path_len);
    writer.term_mut().append_bytes(token.text);
    terms.emplace_back(token.position, writer.term());
  }
  return terms;
}

}  // namespace kestrow::documents::core::json_utils
