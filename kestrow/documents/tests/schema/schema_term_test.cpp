// Term bytes of every value type, their order, buffer reuse, debug texts, and the JSON path
// helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow/documents/schema/json_utils.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow_common/assert.h"

namespace kestrow::documents::schema {
namespace {

using Bytes = std::vector<uint8_t>;
using kestrow_common::DateTime;

// Returns the bytes after the five-byte header of field number and type code. They are copied into
// a vector because callers pass temporary terms, whose storage is gone once the full expression
// ends.
Bytes value_of(const Term& t) {
  auto v = t.serialized_value_bytes();
  return Bytes(v.begin(), v.end());
}

TEST(TermBytes, GoldenNumbers) {
  // The layout is a four-byte big-endian field number, one type code byte, then the value, also
  // big-endian. Putting the most significant byte first lets plain byte comparison follow numeric
  // order.
  Term u = Term::from_field_u64(Field(1), 1);
  EXPECT_EQ(u.as_vec(), (Bytes{0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 0, 1}));
  // Signed values have their sign bit flipped: -1 is all FF and becomes 7F FF..., while 0 becomes
  // 80 00.... Negative numbers therefore sort below positive ones as unsigned bytes.
  EXPECT_EQ(value_of(Term::from_field_i64(Field(0), -1)),
            (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(value_of(Term::from_field_i64(Field(0), 0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(value_of(Term::from_field_f64(Field(0), 0.0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Non-negative floats get the sign bit set and negative ones have all bits inverted. So -0.0,
  // stored as 80 00..., turns into 7F FF..., just below 0.0, and the two zeros are different
  // terms.
  EXPECT_EQ(value_of(Term::from_field_f64(Field(0), -0.0)),
            (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A bool takes a full eight-byte value like the numbers, so its term is 13 bytes long too.
  EXPECT_EQ(Term::from_field_bool(Field(2), true).as_vec(),
            (Bytes{0, 0, 0, 2, 'o', 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Term::from_field_i64(Field(0x01020304), 5).as_vec()[0], 1);
  EXPECT_EQ(Term::from_field_i64(Field(0x01020304), 5).as_vec()[3], 4);
  EXPECT_EQ(Term::from_field_i64(Field(0), 5).typ(), Type::I64);
  EXPECT_EQ(Term::from_field_u64(Field(9), 5).field(), Field(9));
  for (const Term& t : {Term::from_field_u64(Field(0), 1), Term::from_field_f64(Field(0), 1.0),
                        Term::from_field_date(Field(0), DateTime{})}) {
    EXPECT_EQ(t.as_vec().size(), 13u);
  }
}

TEST(TermBytes, GoldenOtherTypes) {
  // Text is stored raw, with no length or terminator; the value simply runs to the end of the
  // term.
  EXPECT_EQ(Term::from_field_text(Field(3), "hi").as_vec(), (Bytes{0, 0, 0, 3, 's', 'h', 'i'}));
  EXPECT_EQ(Term::from_field_bytes(Field(0), Bytes{9, 8}).as_vec(), (Bytes{0, 0, 0, 0, 'b', 9, 8}));
  // The facet payload is stored as given, with a zero byte between path segments. The debug text
  // of the same bytes is /a/b.
  Term facet = Term::with_bytes_and_field_and_payload(Type::Facet, Field(0), Bytes{'a', 0, 'b'});
  EXPECT_EQ(facet.as_vec(), (Bytes{0, 0, 0, 0, 'h', 'a', 0, 'b'}));
  Term ip = Term::from_field_ip_addr(Field(1), Ipv6Addr::loopback());
  // Five header bytes plus the sixteen bytes of an IPv6 address. Loopback is all zeros except the
  // last byte.
  ASSERT_EQ(ip.as_vec().size(), 21u);
  EXPECT_EQ(ip.as_vec()[4], 'p');
  EXPECT_EQ(ip.as_vec()[20], 1);
  EXPECT_EQ(ip.as_vec()[5], 0);
}

TEST(TermBytes, DatesCutTowardZeroToSeconds) {
  auto at = [](int64_t ms) {
    return Term::from_field_date(Field(0), DateTime::from_timestamp_millis(ms));
  };
  EXPECT_EQ(at(1900), at(1100));
  // Cutting goes toward zero, not down: -1.5 s becomes -1 s, where rounding down would give -2 s.
  EXPECT_EQ(at(-1500), at(-1000));
  EXPECT_NE(at(-1500), at(-2000));
  // The value is a count of nanoseconds in the i64 encoding, even though it is cut to whole
  // seconds: 1900 ms gives 1'000'000'000.
  EXPECT_EQ(value_of(at(1900)), value_of(Term::from_field_i64(Field(0), 1'000'000'000)));
  // set_date keeps the fraction.
  Term t = Term::with_capacity(8);
  t.clear_with_field_and_type(Type::Date, Field(0));
  // Only from_field_date cuts to seconds. The setter stores all 1'900'000'000 ns, so for such a
  // time the two ways of building a date term give different bytes.
  t.set_date(DateTime::from_timestamp_millis(1900));
  EXPECT_EQ(value_of(t), value_of(Term::from_field_i64(Field(0), 1'900'000'000)));
}

TEST(TermOrder, ByteOrderFollowsValueOrder) {
  // Terms compare by their serialized bytes, so each list below must be written in ascending value
  // order.
  auto sorted_by_bytes = [](std::vector<Term> terms) {
    return std::is_sorted(terms.begin(), terms.end());
  };
  std::vector<Term> floats;
  for (double d :
       std::initializer_list<double>{-INFINITY, -1.0, -0.5, -0.0, 0.0, 1e-300, 1.0, INFINITY})
    floats.push_back(Term::from_field_f64(Field(0), d));
  EXPECT_TRUE(sorted_by_bytes(floats));
  std::vector<Term> ints;
  for (int64_t v : {INT64_MIN, int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX})
    ints.push_back(Term::from_field_i64(Field(0), v));
  EXPECT_TRUE(sorted_by_bytes(ints));
  std::vector<Term> dates;
  for (int64_t s : {int64_t{-100}, int64_t{-1}, int64_t{0}, int64_t{7}})
    dates.push_back(Term::from_field_date(Field(0), DateTime::from_timestamp_secs(s)));
  EXPECT_TRUE(sorted_by_bytes(dates));
  // Field first, then type, then value; a proper prefix sorts first.
  EXPECT_LT(Term::from_field_u64(Field(0), UINT64_MAX), Term::from_field_u64(Field(1), 0));
  EXPECT_LT(Term::from_field_text(Field(0), "ab"), Term::from_field_text(Field(0), "abc"));
  // The type code is compared before the value: 's' is less than 'u', so any text sorts before any
  // u64 in the same field.
  EXPECT_LT(Term::from_field_text(Field(0), "zz"), Term::from_field_u64(Field(0), 0));
  EXPECT_EQ(u64_to_f64(f64_to_u64(-2.5)), -2.5);
  EXPECT_EQ(u64_to_i64(i64_to_u64(INT64_MIN)), INT64_MIN);
}

TEST(TermBuffer, ReuseKeepsHeaderAndAssertsOnShortTerms) {
  Term t = Term::with_capacity(16);
  EXPECT_EQ(t.as_vec(), (Bytes{0, 0, 0, 0, 0}));
  t.clear_with_field_and_type(Type::U64, Field(4));
  t.set_u64(7);
  // Setters replace the value and leave the header alone, so the 7 is gone and the term equals a
  // fresh one holding 8.
  t.set_u64(8);
  EXPECT_EQ(t, Term::from_field_u64(Field(4), 8));
  t.set_bytes(Bytes{1, 2, 3});
  EXPECT_EQ(t.typ(), Type::U64);  // setters leave the type code alone
  t.truncate_value_bytes(1);
  EXPECT_EQ(value_of(t), (Bytes{1}));
  // Truncating to more bytes than the value holds changes nothing; it never pads.
  t.truncate_value_bytes(5);
  EXPECT_EQ(value_of(t), (Bytes{1}));
  // Clearing writes a new header and drops the value. is_empty looks only at the value, so the
  // term is empty although its five header bytes remain.
  t.clear_with_field_and_type(Type::Str, Field(2));
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.field(), Field(2));
  t.set_text("x");
  try {
    // The header may be set only while the value is empty. The "x" just written breaks that
    // precondition.
    t.set_field_and_type(Field(1), Type::Str);
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: self.is_empty()");
  }
}

// Builds a JSON term by hand: path segments joined by byte 1, a zero byte to end the path, the
// leaf's type code, then the leaf value. Segments a and b with Str leaf x give 'a' 1 'b' 0 's' 'x'
// after the header.
Term json_term(std::initializer_list<std::string_view> segments, Type leaf, Bytes leaf_bytes) {
  Term t = Term::with_capacity(32);
  t.clear_with_field_and_type(Type::Json, Field(0));
  bool first = true;
  for (std::string_view s : segments) {
    if (!first) t.append_bytes(std::string_view("\x01", 1));
    first = false;
    t.append_bytes(s);
  }
  Bytes tail{0, type_code(leaf)};
  tail.insert(tail.end(), leaf_bytes.begin(), leaf_bytes.end());
  t.append_bytes(tail);
  return t;
}

TEST(TermDebug, TextsOfEveryType) {
  EXPECT_EQ(Term::from_field_text(Field(3), "hello").debug_string(),
            "Term(field=3, type=Str, \"hello\")");
  // In the debug text the byte 1 separators show as dots, and the leaf is printed by its own type.
  EXPECT_EQ(json_term({"a", "b"}, Type::Str, {'x'}).debug_string(),
            "Term(field=0, type=Json, path=a.b, type=Str, \"x\")");
  EXPECT_EQ(Term::from_field_u64(Field(0), 5).debug_string(), "Term(field=0, type=U64, 5)");
  EXPECT_EQ(Term::from_field_i64(Field(0), -5).debug_string(), "Term(field=0, type=I64, -5)");
  EXPECT_EQ(Term::from_field_f64(Field(0), 1.5).debug_string(), "Term(field=0, type=F64, 1.5)");
  EXPECT_EQ(Term::from_field_bool(Field(0), true).debug_string(), "Term(field=0, type=Bool, true)");
  EXPECT_EQ(Term::from_field_date(Field(0), DateTime::from_timestamp_secs(0)).debug_string(),
            "Term(field=0, type=Date, 1970-01-01T00:00:00Z)");
  EXPECT_EQ(Term::from_field_bytes(Field(0), Bytes{97, 98}).debug_string(),
            "Term(field=0, type=Bytes, [97, 98])");
  EXPECT_EQ(Term::from_field_ip_addr(Field(0), Ipv6Addr::loopback()).debug_string(),
            "Term(field=0, type=IpAddr, ::1)");
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::Facet, Field(0), Bytes{'a', 0, 'b'})
                .debug_string(),
            "Term(field=0, type=Facet, Facet(/a/b))");
  // A u64 needs eight bytes. With seven left the value prints as nothing instead of failing, and
  // text that is not valid UTF-8, like the lone FF byte below, is treated the same way.
  Term short_u64 = Term::from_field_u64(Field(0), 5);
  short_u64.truncate_value_bytes(7);
  EXPECT_EQ(short_u64.debug_string(), "Term(field=0, type=U64, )");
  EXPECT_EQ(Term::from_field_text(Field(0), "\xff").debug_string(), "Term(field=0, type=Str, )");
}

TEST(TermJson, JsonPathType) {
  EXPECT_EQ(Term::from_field_text(Field(0), "x").value().json_path_type(), std::nullopt);
  EXPECT_EQ(json_term({"a"}, Type::U64, Bytes(8, 0)).value().json_path_type(), Type::U64);
  // Without a zero byte the path has no end, so no leaf type can be found and the result is
  // nullopt.
  Term no_end = Term::with_bytes_and_field_and_payload(Type::Json, Field(0), Bytes{'a', 1, 'b'});
  EXPECT_EQ(no_end.value().json_path_type(), std::nullopt);
  EXPECT_EQ(no_end.debug_string(), "Term(field=0, type=Json, )");
  // Here the path does end, but 'z' is none of the known type codes. That raises an assertion
  // rather than returning nullopt.
  Term bad = Term::with_bytes_and_field_and_payload(Type::Json, Field(0), Bytes{'a', 0, 'z'});
  EXPECT_THROW((void)bad.value().json_path_type(), AssertionFailure);
}

TEST(JsonPaths, SplitTable) {
  using core::json_utils::split_json_path;
  // A backslash makes the next character literal, and a lone one at the end is dropped. In the
  // a\\.b row the first backslash escapes the second, so the dot still splits. Neighbouring dots
  // give empty segments, and the last row shows that an escaped multi-byte character stays whole.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b", {"a", "b"}},
      {"a..b", {"a", "", "b"}},
      {"a\\.b", {"a.b"}},
      {"a\\", {"a"}},
      {"a\\\\.b", {"a\\", "b"}},
      {".", {"", ""}},
      {"\xc3\xa9.\\\xc3\xa9", {"\xc3\xa9", "\xc3\xa9"}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(split_json_path(path), want) << path;
}

TEST(JsonPaths, WriterAndColumnNames) {
  JsonPathWriter w;
  w.push("a.b");
  // The setting applies to later pushes only: a.b keeps its dot, while c.d is split into two
  // segments. The expected literals are broken up because a hex escape would otherwise absorb the
  // letters after it.
  w.set_expand_dots(true);
  w.push("c.d");
  EXPECT_EQ(w.as_str(), std::string("a.b\x01"
                                    "c\x01"
                                    "d"));
  // One pop undoes one push, so both segments that came from c.d go together.
  w.pop();
  EXPECT_EQ(w.as_str(), "a.b");
  w.pop();
  // By now the path is already empty, and popping again leaves it so.
  w.pop();
  EXPECT_EQ(w.as_str(), "");
  w.push("x");
  w.clear();
  // Clearing resets the dot expansion setting as well as the text, so a reused writer must have it
  // set again.
  EXPECT_FALSE(w.expand_dots());
  EXPECT_EQ(w.as_str(), "");

  using core::json_utils::encode_column_name;
  EXPECT_EQ(encode_column_name("attrs", "a.b", false), std::string("attrs\x01"
                                                                   "a\x01"
                                                                   "b"));
  EXPECT_EQ(encode_column_name("attrs", "a\\.b", false), std::string("attrs\x01"
                                                                     "a.b"));
  // With expansion on, even an escaped dot becomes a separator; with it off, the escaped dot stays
  // in the segment.
  EXPECT_EQ(encode_column_name("attrs", "a\\.b", true), std::string("attrs\x01"
                                                                    "a\x01"
                                                                    "b"));
  // Expansion affects only the JSON path. The dot in the field name itself is kept.
  EXPECT_EQ(encode_column_name("my.attrs", "a", true), std::string("my.attrs\x01"
                                                                   "a"));
}

}  // namespace
}  // namespace kestrow::documents::schema
