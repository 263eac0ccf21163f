// JSON-path terms: the golden bytes of path, typed and text terms, re-closing and extending a
// path, and the number forms that typed terms and typed literals read.
#include "kestrow/documents/schema/json_term_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrow/documents/schema/number_text.h"
#include "kestrow_common/assert.h"

namespace kestrow::documents::core::json_utils {
namespace {

using Bytes = std::vector<uint8_t>;
using schema::Field;
using schema::Term;
using schema::Type;

Bytes bytes_of(const Term& t) { return Bytes(t.as_vec().begin(), t.as_vec().end()); }

// Takes `a` by value, so shared constants such as kField3Json stay unchanged when extended.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Field id 3 as four big-endian bytes, then the byte 0x6A that precedes the path in the terms
// expected here.
const Bytes kField3Json = {0x00, 0x00, 0x00, 0x03, 0x6A};

// Fixes the whole layout: field prefix, path segments joined by 0x01, 0x00 to close the path, the
// type code 's' (0x73), then the token. The default analyzer lowercases, so "Hello" ends as 68 65
// 6C 6C 6F.
TEST(JsonTermWriter, TextTermGoldenBytes) {
  Term term = Term::with_capacity(100);
  JsonTermWriter writer = JsonTermWriter::from_field_and_json_path(Field(3), "a.b", false, term);
  tokenizer::TextAnalyzer analyzer = tokenizer::default_analyzer();
  const auto terms = set_string_and_get_terms(writer, "Hello", analyzer);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].first, 0u);
  EXPECT_EQ(bytes_of(terms[0].second), (Bytes{0x00, 0x00, 0x00, 0x03, 0x6A, 0x61, 0x01, 0x62, 0x00,
                                              0x73, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
}

TEST(JsonTermWriter, DotsInsideAKey) {
  struct Case {
    const char* path;
    bool expand_dots;
    Bytes path_bytes;
  };
  // An unescaped dot separates segments, while a backslash keeps the dot inside one key. With
  // expand_dots that inner dot becomes a separator too, so "x.a\.b.c" yields four segments instead
  // of three. An empty segment between two dots leaves two 0x01 bytes side by side.
  const Case cases[] = {
      {"a.b", false, {'a', 0x01, 'b'}},
      {"a\\.b", true, {'a', 0x01, 'b'}},  // one key "a.b", expanded: same term as a, b
      {"a\\.b", false, {'a', '.', 'b'}},
      {"x.a\\.b.c", true, {'x', 0x01, 'a', 0x01, 'b', 0x01, 'c'}},
      {"", false, {}},  // the empty path is one empty segment
      {"a..b", false, {'a', 0x01, 0x01, 'b'}},
  };
  for (const Case& c : cases) {
    Term term = Term::with_capacity(100);
    JsonTermWriter writer =
        JsonTermWriter::from_field_and_json_path(Field(3), c.path, c.expand_dots, term);
    tokenizer::TextAnalyzer analyzer = tokenizer::default_analyzer();
    const auto terms = set_string_and_get_terms(writer, "x", analyzer);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(bytes_of(terms[0].second), cat(cat(kField3Json, c.path_bytes), {0x00, 's', 'x'}))
        << c.path << " expand_dots=" << c.expand_dots;
  }
}

// One writer serves both terms, so the text term must replace the typed value and not follow it.
// The integer 42 is stored with its sign bit flipped and big-endian, giving 0x80 first and 0x2A
// last.
TEST(JsonTermWriter, TypedTermThenTextTerm) {
  Term term = Term::with_capacity(100);
  JsonTermWriter writer = JsonTermWriter::from_field_and_json_path(Field(3), "a.b", false, term);
  const std::optional<Term> typed = convert_to_fast_value_and_get_term(writer, "42");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(bytes_of(*typed),
            cat(kField3Json, {'a', 0x01, 'b', 0x00, 'i', 0x80, 0, 0, 0, 0, 0, 0, 0x2A}));
  tokenizer::TextAnalyzer analyzer = tokenizer::default_analyzer();
  const auto terms = set_string_and_get_terms(writer, "42", analyzer);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(bytes_of(terms[0].second), cat(kField3Json, {'a', 0x01, 'b', 0x00, 's', '4', '2'}));
}

TEST(JsonTermWriter, TypedTermTakesTheFirstReadingOfTheText) {
  const uint64_t one_and_half = schema::f64_to_u64(1.5);
  // Expected values are big-endian, highest byte first, so comparing terms byte by byte orders
  // them like the numbers.
  const auto be = [](uint64_t v) {
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  struct Case {
    const char* text;
    std::optional<std::pair<char, uint64_t>> typed;  // type code and order-preserving value
  };
  // The limits show the order of the number readings: 9223372036854775807 is still 'i', one more
  // is 'u', and 18446744073709551616 fits neither and becomes 'f'. The 1969 date lies 1.5 seconds
  // before the epoch and is cut to -1 second, not -2. In UTC the 9999 date falls in the year
  // 10000.
  const Case cases[] = {
      {"18446744073709551615", std::pair{'u', ~uint64_t{0}}},  // only u64 reads it
      {"1.5", std::pair{'f', one_and_half}},
      {"true", std::pair{'o', 1}},
      {"false", std::pair{'o', 0}},
      {"-3", std::pair{'i', schema::i64_to_u64(-3)}},
      {"+7", std::pair{'i', schema::i64_to_u64(7)}},
      {"9223372036854775807", std::pair{'i', schema::i64_to_u64(INT64_MAX)}},
      {"9223372036854775808", std::pair{'u', uint64_t{1} << 63}},
      {"18446744073709551616", std::pair{'f', schema::f64_to_u64(18446744073709551616.0)}},
      {"-1e3", std::pair{'f', schema::f64_to_u64(-1000.0)}},
      {"inf", std::pair{'f', schema::f64_to_u64(std::numeric_limits<double>::infinity())}},
      // 11:00:00.9 UTC, cut to whole seconds.
      {"2024-03-01T12:00:00.9+01:00",
       std::pair{'d', schema::i64_to_u64(1709290800LL * 1000000000)}},
      {"1969-12-31T23:59:58.5Z", std::pair{'d', schema::i64_to_u64(-1000000000LL)}},  // toward 0
      {"True", std::nullopt},
      {"hello", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"9999-12-31T23:59:59-01:00", std::nullopt},  // past the date range: no date term
  };
  for (const Case& c : cases) {
    Term term = Term::with_capacity(100);
    JsonTermWriter writer = JsonTermWriter::from_field_and_json_path(Field(3), "k", false, term);
    // Taken before the attempt, so that a text without a typed reading can be shown to leave the
    // buffer as it was.
    const Bytes before = bytes_of(writer.term());
    const std::optional<Term> typed = convert_to_fast_value_and_get_term(writer, c.text);
    if (!c.typed) {
      EXPECT_FALSE(typed.has_value()) << c.text;
      EXPECT_EQ(bytes_of(writer.term()), before) << "buffer changed for " << c.text;
      continue;
    }
    ASSERT_TRUE(typed.has_value()) << c.text;
    // After the field prefix come the key, 0x00, the type code and eight value bytes.
    EXPECT_EQ(bytes_of(*typed),
              cat(cat(kField3Json, {'k', 0x00, static_cast<uint8_t>(c.typed->first)}),
                  be(c.typed->second)))
        << c.text;
    EXPECT_EQ(bytes_of(writer.term()), bytes_of(*typed)) << "the buffer holds the typed term";
  }
}

TEST(JsonTermWriter, PathsCanBeClosedAgainAndExtended) {
  Term term = Term::with_capacity(100);
  JsonTermWriter writer = JsonTermWriter::from_field_and_json_path(Field(3), "a", false, term);
  writer.close_path_and_set_type(Type::I64);
  // Eight value bytes after the type code give the next close something to discard.
  writer.term_mut().append_bytes(std::string_view("12345678"));
  writer.close_path_and_set_type(Type::Str);  // starts again from the end of the path
  // Both the value bytes and the former type code are gone; what remains is the path with its new
  // end.
  EXPECT_EQ(bytes_of(writer.term()), cat(kField3Json, {'a', 0x00, 's'}));
  writer.push_path_segment("b");  // the closed path gets its separator back
  // A pushed segment is taken as one key, so its dot stays a plain byte here, whereas the path
  // string given to from_field_and_json_path is split at dots.
  writer.push_path_segment("c.d");
  writer.close_path_and_set_type(Type::U64);
  EXPECT_EQ(bytes_of(writer.term()),
            cat(kField3Json, {'a', 0x01, 'b', 0x01, 'c', '.', 'd', 0x00, 'u'}));
  // The type is read back from the term's own bytes, past a path of several segments.
  EXPECT_EQ(writer.term().value().json_path_type(), Type::U64);
}

// Positions are 0 for "Big", 1 for the dropped word and 2 for "World". Renumbering after the
// filter would make the two remaining words look adjacent.
TEST(JsonTermWriter, TokensKeepTheirPositions) {
  Term term = Term::with_capacity(100);
  JsonTermWriter writer = JsonTermWriter::from_field_and_json_path(Field(0), "t", false, term);
  tokenizer::TextAnalyzer analyzer = tokenizer::default_analyzer();
  // The 41-letter word is dropped by the pipeline but keeps its position.
  const auto terms =
      set_string_and_get_terms(writer, "Big " + std::string(41, 'x') + " World", analyzer);
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].first, 0u);
  EXPECT_EQ(terms[1].first, 2u);
  // Here the field id is 0, so the prefix starts with four zero bytes and is written out instead
  // of taken from kField3Json.
  const Bytes prefix = {0, 0, 0, 0, 0x6A, 't', 0x00, 's'};
  EXPECT_EQ(bytes_of(terms[0].second), cat(prefix, {'b', 'i', 'g'}));
  EXPECT_EQ(bytes_of(terms[1].second), cat(prefix, {'w', 'o', 'r', 'l', 'd'}));
  // Text with no tokens gives an empty list, not a term with empty text.
  EXPECT_TRUE(set_string_and_get_terms(writer, "  ", analyzer).empty());
}

// The writer needs an empty buffer to start from, and a term that already holds a field and text
// breaks that precondition. The violation arrives as an exception, so reaching FAIL() means that
// the check did not fire.
TEST(JsonTermWriter, BufferMustBeEmpty) {
  Term used = Term::from_field_text(Field(1), "x");
  try {
    JsonTermWriter::from_field_and_json_path(Field(3), "a", false, used);
    FAIL() << "expected an assertion failure";
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: self.is_empty()");
  }
}

TEST(NumberText, IntegersAndTheirFailures) {
  using schema::IntErrorKind;
  struct Case {
    const char* text;
    std::expected<int64_t, IntErrorKind> i64;
    std::expected<uint64_t, IntErrorKind> u64;
  };
  // Wraps the kind so that a table row can hold either a number or an error in the same column.
  const auto err = [](IntErrorKind k) { return std::unexpected(k); };
  // Each limit appears with its neighbour just outside: -9223372036854775809 is NegOverflow for
  // i64, one below the smallest value. For u64 a minus sign is an invalid digit, so the same text
  // never counts as an overflow there. A lone sign is InvalidDigit, while Empty is kept for text
  // of length zero.
  const Case cases[] = {
      {"0", 0, 0},
      {"+12", 12, 12},
      {"-12", -12, err(IntErrorKind::InvalidDigit)},
      {"-9223372036854775808", INT64_MIN, err(IntErrorKind::InvalidDigit)},
      {"-9223372036854775809", err(IntErrorKind::NegOverflow), err(IntErrorKind::InvalidDigit)},
      {"9223372036854775808", err(IntErrorKind::PosOverflow), uint64_t{1} << 63},
      {"18446744073709551616", err(IntErrorKind::PosOverflow), err(IntErrorKind::PosOverflow)},
      {"", err(IntErrorKind::Empty), err(IntErrorKind::Empty)},
      {"+", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
      {"-", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
      {"+-1", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
      {" 1", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
      {"1_000", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
      {"0x10", err(IntErrorKind::InvalidDigit), err(IntErrorKind::InvalidDigit)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema::parse_i64(c.text), c.i64) << c.text;
    EXPECT_EQ(schema::parse_u64(c.text), c.u64) << c.text;
  }
}

TEST(NumberText, Floats) {
  using schema::FloatErrorKind;
  const double inf = std::numeric_limits<double>::infinity();
  // Magnitudes out of range are values, not errors: 1e400 reads as infinity and 1e-400 as zero.
  // 4.9e-324 is the smallest positive double and must not be flushed to zero.
  const std::pair<const char*, double> good[] = {
      {"1.5", 1.5},   {"+1.5", 1.5},       {"-0.25", -0.25}, {".5", 0.5},
      {"5.", 5.0},    {"1e3", 1e3},        {"1E+3", 1e3},    {"2.5e-3", 2.5e-3},
      {"1e400", inf}, {"-1e400", -inf},    {"1e-400", 0.0},  {"4.9e-324", 4.9e-324},
      {"INF", inf},   {"-Infinity", -inf}, {"42", 42.0},
  };
  for (const auto& [text, value] : good) {
    const auto got = schema::parse_f64(text);
    ASSERT_TRUE(got.has_value()) << text;
    // Compared exactly, so the parser has to round to the nearest double.
    EXPECT_EQ(*got, value) << text;
  }
  // NaN equals nothing, itself included, so the sign and the NaN property are tested by function.
  EXPECT_TRUE(std::isnan(*schema::parse_f64("nan")));
  EXPECT_TRUE(std::signbit(*schema::parse_f64("-NaN")));
  EXPECT_EQ(schema::parse_f64(""), std::unexpected(FloatErrorKind::Empty));
  // The whole text must be a decimal number. Several of these forms, such as "0x1p3", " 1" and
  // "nan(1)", are accepted by the C function strtod, and "1.2.3" or "1 " begin with a valid
  // number.
  for (const char* bad : {".", "e5", "1e", "1e+", "+", "-", "0x1p3", " 1", "1 ", "1,5", "infinit",
                          "nan(1)", "1.2.3", "--1"}) {
    EXPECT_EQ(schema::parse_f64(bad), std::unexpected(FloatErrorKind::Invalid)) << bad;
  }
}

}  // namespace
}  // namespace kestrow::documents::core::json_utils
