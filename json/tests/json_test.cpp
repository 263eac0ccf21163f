/*
 * Checks JSON parsing, dumping, streaming writes and strict record reading, together with the
 * UTF-8 helpers beneath them. Parser cases mostly go through one helper that runs the plain parser
 * and the position-keeping tree parser on the same text and compares them. Output is judged
 * against nlohmann's own dump, by fixed tables and by random values from fixed seeds, so a failure
 * repeats on the next run. Record tests parse to a tree, read its fields into a small struct and
 * compare the resulting error text. The UTF-8 tests set the library's validator against a slow
 * model written from the definition.
 */
#include "marrowby_json/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "marrowby_json/record.h"
#include "marrowby_json/utf8.h"
#include "marrowby_json/writer.h"

namespace {

using marrowby_json::Node;

// The outcome of both parsers, which must agree: "ok" or the error text with its position.
std::string parse_error(std::string_view text) {
  // Texts are compared rather than success flags, so a differing message, line or column also
  // fails. EXPECT is used because ASSERT cannot return from a function that has a result.
  auto r = marrowby_json::parse(text);
  auto tree = marrowby_json::parse_tree(text);
  const std::string outcome = r ? "ok" : r.error().to_string();
  const std::string tree_outcome = tree ? "ok" : tree.error().to_string();
  EXPECT_EQ(outcome, tree_outcome) << text;
  if (r && tree) {
    // Agreeing that a text is valid is not enough: the tree, converted to a plain value, must also
    // hold the same data.
    EXPECT_EQ(*r, marrowby_json::to_json(*tree)) << text;
  }
  return outcome;
}

TEST(JsonParse, ErrorTextsAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\"a\":[1,{\"b\":null}],\"c\":-0.5e-3}", "ok"},
      // Positions after line feeds, also when the last byte read is one.
      {"[1,\n", "EOF while parsing a value at line 1 column 4"},
      {"{\n\"a\":\n  [1,\n   x]}", "expected value at line 4 column 4"},
      {"\r\n\r\n\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 3"},
      {"[\"" + std::string(70000, 'a') + "\xC3\xA9\xE2\x82\xAC\xC3\" ]",
       "invalid unicode code point at line 1 column 70008"},
      {"[\"\\u00e9\\ud800\"]", "unexpected end of hex escape at line 1 column 15"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1] \n\n  [2]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, RecursionLimit) {
  // The limit lies between 127 and 128 open containers. The error names the bracket that crosses
  // it, here the 128th byte, before any closing bracket is read.
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Deep input never exhausts the stack.
  EXPECT_NE(parse_error(std::string(1'000'000, '{')), "ok");
}

TEST(JsonParse, ValuesAndDuplicates) {
  auto v = marrowby_json::parse(
      R"({"b":1,"a":[true,null,"\u00e9\ud83d\ude00"],"b":2,"n":-3,"big":18446744073709551615,"f":1.5})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)["b"], 2);  // last one wins
  EXPECT_EQ((*v)["a"][2], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)["n"].get<int64_t>(), -3);
  EXPECT_EQ((*v)["big"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(marrowby_json::dump_compact(*v),
            R"({"a":[true,null,"é😀"],"b":2,"big":18446744073709551615,"f":1.5,"n":-3})");
}

TEST(JsonParse, Numbers) {
  struct Case {
    std::string text;
    // The expected compact dump shows which number type was chosen: an integer prints without a
    // point, while a double prints with a point or an exponent. So "-1.25E+2" must come back as
    // "-125.0", not "-125".
    std::string compact;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},  // the integer 0
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // past 64 bits: floating point
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1.5", "1.5"},
      {"-1.25E+2", "-125.0"},
      {"1e-400", "0.0"},  // too small becomes 0, as strtod gives it
      {"4.9e-324", "5e-324"},
      {"0.1", "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = marrowby_json::parse(c.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(marrowby_json::dump_compact(*v), c.compact);
    EXPECT_EQ(parse_error(c.text), "ok");
  }
  // The sign picks the stored type: a negative integer is signed, while 7 is unsigned even though
  // it would fit a signed one. Code that tests only is_number_unsigned would miss negatives.
  auto negative = marrowby_json::parse("-5");
  EXPECT_TRUE(negative->is_number_integer() && !negative->is_number_unsigned());
  EXPECT_TRUE(marrowby_json::parse("7")->is_number_unsigned());
}

// A locale with a decimal comma (the desktop's window toolkit takes the user's) must not change how
// numbers are read. The locale is compiled into a temporary folder when the machine has the tools.
TEST(JsonParse, NumbersIgnoreTheProcessLocale) {
  // mkdtemp overwrites the X characters with the chosen name, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/marrowby-json-locale-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // The destructor undoes the setup on every way out, including the early returns hidden in
  // GTEST_SKIP and ASSERT.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      // The overload with an error code does not report failure to remove the folder by throwing,
      // which would end the program from inside a destructor.
      std::filesystem::remove_all(dir, ec);
      ::unsetenv("LOCPATH");
    }
  } cleanup{dir};
  const std::string make =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef or the de_DE source is missing";
  // Cleanup unsets LOCPATH rather than restoring an earlier value, so the test goes on only if
  // there was none.
  ASSERT_EQ(::getenv("LOCPATH"), nullptr);
  ::setenv("LOCPATH", dir.c_str(), 1);
  // A null argument only asks for the current locale. The name is copied because the returned
  // buffer may be overwritten by the next setlocale call.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // Copied while the German locale is active, and checked below to prove that the parsing really
  // ran under a decimal comma.
  const std::string decimal_point = std::localeconv()->decimal_point;
  auto v = marrowby_json::parse("[1.5, 2.25e1, 1e-400]");
  auto tree = marrowby_json::parse_tree("2.5");
  // The locale is put back before the next ASSERT, since a failing one returns at once and would
  // leave the comma in force for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(decimal_point, ",");
  ASSERT_TRUE(v && tree);
  EXPECT_EQ((*v)[0].get<double>(), 1.5);
  EXPECT_EQ((*v)[1].get<double>(), 22.5);
  EXPECT_EQ((*v)[2].get<double>(), 0.0);
  EXPECT_EQ(tree->number, 2.5);
}

// Each round adds 37 bytes of text that decode to 22, so the string grows to 110000 bytes. Raw
// multi-byte characters and escapes alternate, which makes the parser switch between copying and
// decoding thousands of times without losing or repeating a byte.
TEST(JsonParse, LongStringsWithEscapesAndUtf8) {
  std::string text = "\"";
  std::string expected;
  for (int k = 0; k < 5000; ++k) {
    text += "plain \xC3\xA9\xF0\x9F\x98\x80 \\n\\\"\\u00e9\\ud83d\\ude00\\/";
    expected += "plain \xC3\xA9\xF0\x9F\x98\x80 \n\"\xC3\xA9\xF0\x9F\x98\x80/";
  }
  text += "\"";
  auto v = marrowby_json::parse(text);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->get<std::string>(), expected);
  EXPECT_EQ(parse_error(text), "ok");
}

// Plain ASCII is skipped eight bytes at a time: a byte that needs attention is found at every
// offset of such a run.
TEST(JsonParse, StringBytesFoundAtEveryOffset) {
  // Offsets 0 to 19 pass through more than two eight-byte words, and the tail of 11 leaves at
  // least one more word's worth of bytes after the byte under test. With k letters after the
  // opening quote, that byte is at column k + 2; for k = 0 this is column 2.
  for (size_t k = 0; k < 20; ++k) {
    const std::string a(k, 'a');
    const std::string tail(11, 'b');
    EXPECT_EQ(parse_error("\"" + a + "\t" + tail + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(k + 2));
    EXPECT_EQ(parse_error("\"" + a + "\xFF" + tail + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(k + 2));
    // These bytes are legal, so they must be found or passed over without an error. DEL is the odd
    // one: it lies next to the bytes that need attention but is ordinary string content.
    for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"\\n", "\n"},
                                         {"\\\"", "\""},
                                         {"\xC3\xA9", "\xC3\xA9"},
                                         {"\x7F", "\x7F"}}) {
      // The second string has the same k letters but ends straight after them, so the closing
      // quote too is looked for at every offset.
      auto v = marrowby_json::parse("[\"" + a + escaped + tail + "\"," + "\"" + a + "\"]");
      ASSERT_TRUE(v.has_value()) << k;
      EXPECT_EQ((*v)[0], a + plain + tail) << k;
      EXPECT_EQ((*v)[1], a) << k;
    }
  }
}

// ordered_json keeps insertion order, so "z" stays first. The stray byte turns into U+FFFD,
// written as EF BF BD, and empty containers stay on one line even in the pretty form.
TEST(JsonDump, PrettyFormAndInvalidUtf8) {
  nlohmann::ordered_json j;
  j["z"] = "bad\xff";
  j["a"] = nlohmann::ordered_json::array();
  j["o"] = nlohmann::ordered_json::object();
  j["l"] = {1, 2};
  EXPECT_EQ(marrowby_json::dump_pretty(j),
            "{\n  \"z\": \"bad\xEF\xBF\xBD\",\n  \"a\": [],\n  \"o\": {},\n  \"l\": [\n    1,\n    "
            "2\n  ]\n}");
}

// Numbers come out in nlohmann's layout with the fewest digits that read back as the same double;
// containers and strings exactly as nlohmann's own dump writes them.
TEST(JsonDump, ShortestNumbersInNlohmannsLayout) {
  // The pairs sit on both sides of the switch to exponents: 1e14 is still written out while 1e15
  // is not, and 0.0001 is while 0.00001 is not. Whole values keep ".0" so that they read back as
  // doubles. The widened float needs its long digits because it is a different double from 1.1.
  // Infinity and NaN have no JSON form and become null.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {7.0, "7.0"},
      {1.1, "1.1"},
      {-2.5, "-2.5"},
      {1e14, "100000000000000.0"},
      {1e15, "1e+15"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-300, "1.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.7498224, "2.7498224"},  // nlohmann's printer: 2.7498223999999998
      {static_cast<double>(1.1f), "1.100000023841858"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(marrowby_json::dump_compact(nlohmann::json(value)), text) << value;
  }

  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> bits;
  int shorter = 0;
  for (int k = 0; k < 200000; ++k) {
    // Odd rounds take any 64-bit pattern as a double, which covers the whole exponent range. Even
    // rounds widen a float between 0 and 50.
    const uint64_t b = k % 2 ? bits(rng)
                             : std::bit_cast<uint64_t>(static_cast<double>(
                                   std::uniform_real_distribution<float>(0, 50)(rng)));
    const double d = std::bit_cast<double>(b);
    // Random patterns include infinities and NaNs, which are written as null and cannot be read
    // back.
    if (!std::isfinite(d)) continue;
    const std::string ours = marrowby_json::dump_compact(nlohmann::json(d));
    const std::string theirs = nlohmann::json(d).dump();
    double back = 0;
    std::from_chars(ours.data(), ours.data() + ours.size(), back);
    // Bits are compared instead of values because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), b) << ours;
    // Where both have the fewest digits they may differ in the last one: either reads back.
    ASSERT_LE(ours.size(), theirs.size()) << ours << " vs " << theirs;
    if (ours.size() < theirs.size()) ++shorter;
  }
  // Without at least one shorter result, the size check above would also pass for output identical
  // to nlohmann's.
  EXPECT_GT(shorter, 0) << "the case the writer exists for";

  nlohmann::json tree = nlohmann::json::parse(
      R"({"b":[1,-2,18446744073709551615,true,null,"x\"\n\u0001é",{},[],{"k":[{}]}],"a":{"z":0.5}})");
  EXPECT_EQ(marrowby_json::dump_compact(tree), tree.dump());
  EXPECT_EQ(marrowby_json::dump_pretty(tree), tree.dump(2));
}

// Bytes that stress the escapes: controls, quotes, backslashes, DEL, valid multi-byte sequences,
// and stray, truncated, overlong and surrogate sequences. Runs are long enough for the eight-byte
// scan.
std::string awkward_bytes(std::mt19937_64& rng) {
  // The order matters: the empty string must stay at index 7, because the loop below tests for
  // that index. A NUL cannot stand here as a literal, since appending a C string stops at the
  // first NUL and would add nothing.
  static const char* const pieces[] = {"\"",
                                       "\\",
                                       "\n",
                                       "\r",
                                       "\t",
                                       "\b",
                                       "\f",
                                       "",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "/",
                                       "plain",
                                       "abcdefghijklmnop",
                                       "\xC3\xA9",
                                       "\xE2\x80\xA8",
                                       "\xF0\x9F\x98\x80",
                                       "\xFF",
                                       "\x80",
                                       "\xC3",
                                       "\xE2\x82",
                                       "\xF0\x9F\x98",
                                       "\xC0\xAF",
                                       "\xED\xA0\x80",
                                       "\xF4\x90\x80\x80",
                                       "\xE0\x80\xAF",
                                       " "};
  std::string s;
  // Zero to eleven pieces are joined, so empty strings occur, and neighbouring fragments may
  // combine into a longer sequence, valid or not.
  const size_t n = rng() % 12;
  for (size_t k = 0; k < n; ++k) {
    const size_t pick = rng() % std::size(pieces);
    if (pick == 7) {
      s += '\0';  // the empty piece stands for NUL
    } else {
      s += pieces[pick];
    }
  }
  return s;
}

// Draws a random value for comparison with nlohmann's dump. Containers are possible only at depths
// 0 to 3; below that the choice shrinks to the five scalar cases, which ends the recursion. No
// case draws a double, because there the writer may give fewer digits than nlohmann and the texts
// would rightly differ.
nlohmann::json awkward_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The random shift spreads the sizes: no shift keeps a full 64-bit number, while a shift of
      // 63 leaves 0 or -1. Unshifted draws would nearly always be huge.
      return static_cast<int64_t>(rng()) >> (rng() % 64);
    case 3:
      return rng() >> (rng() % 64);
    case 4:
      return awkward_bytes(rng);
    case 5: {
      nlohmann::json a = nlohmann::json::array();
      for (size_t k = rng() % 4; k > 0; --k) a.push_back(awkward_value(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      // Keys carry the same awkward bytes as strings. A key drawn twice overwrites the earlier
      // member, so the object may end up smaller than the count drawn.
      for (size_t k = rng() % 4; k > 0; --k) o[awkward_bytes(rng)] = awkward_value(rng, depth + 1);
      return o;
    }
  }
}

// The writer's layout and escapes are nlohmann's, invalid UTF-8 included (each maximal invalid
// sequence one U+FFFD); a quoted writer gives the pretty text as nlohmann escapes it into a string.
TEST(JsonWriter, SameBytesAsNlohmannAndQuotedAsItsStringForm) {
  std::mt19937_64 rng(40);
  for (int k = 0; k < 20000; ++k) {
    const nlohmann::json v = awkward_value(rng, 0);
    // With its default handler nlohmann throws on invalid UTF-8, and many of the drawn strings are
    // invalid.
    const auto replace = nlohmann::json::error_handler_t::replace;
    const std::string pretty = v.dump(2, ' ', false, replace);
    ASSERT_EQ(marrowby_json::dump_compact(v), v.dump(-1, ' ', false, replace));
    ASSERT_EQ(marrowby_json::dump_pretty(v), pretty);

    std::string quoted;
    marrowby_json::Writer(quoted, marrowby_json::Writer::Layout::Pretty, true).value(v);
    // The pretty text already has its bad bytes replaced, so the strict default dump is enough
    // here.
    const std::string as_string = nlohmann::json(pretty).dump();
    // The quoted writer escapes its output but adds no surrounding quotes, so those of nlohmann's
    // string are cut off before comparing.
    ASSERT_EQ(quoted, as_string.substr(1, as_string.size() - 2)) << pretty;
  }
}

TEST(JsonWriter, StreamedStructureAndTextInsideAString) {
  using marrowby_json::Writer;
  std::string out;
  // Both writers append to the same buffer. The compact one opens a string, the pretty quoted one
  // writes a whole document as that string's content, and only then may the first one close it;
  // writing through the outer writer in between would mix the two texts.
  Writer reply(out);
  reply.begin_object();
  reply.key("content");
  reply.begin_array();
  reply.begin_object();
  reply.key("text");
  reply.begin_string();
  {
    Writer doc(out, Writer::Layout::Pretty, true);
    doc.begin_object();
    // This quote is escaped twice: the inner document holds a\" and the outer string turns that
    // into a\\\".
    doc.key("a\"");
    doc.begin_array();
    doc.end_array();
    doc.key("b");
    doc.begin_array();
    doc.number(-1);
    doc.number(2.5);
    doc.begin_object();
    doc.end_object();
    doc.string("x\n\xFF");
    doc.end_array();
    doc.end_object();
  }
  reply.end_string();
  reply.key("type");
  reply.string("text");
  reply.end_object();
  reply.end_array();
  reply.key("t");
  reply.begin_string();
  // text writes plain characters, not a JSON value, so they are escaped once for the enclosing
  // string and get no quotes of their own. The lone lead byte at the end becomes U+FFFD.
  Writer(out, Writer::Layout::Pretty, true).text("say \"hi\"\n\x01\xC3");
  reply.end_string();
  reply.end_object();

  // The expected value is built from sorted maps, so it matches only because the streamed keys
  // were written in alphabetical order.
  const nlohmann::json doc = nlohmann::json::parse(R"({"a\"":[],"b":[-1,2.5,{},"x\n\uFFFD"]})");
  const nlohmann::json expected = {{"content", {{{"text", doc.dump(2)}, {"type", "text"}}}},
                                   {"t", "say \"hi\"\n\x01\uFFFD"}};
  EXPECT_EQ(out, expected.dump());
}

// Covers each way a field can be read: id, count and tags are required, name may be absent or
// null, and flag keeps its default of true when absent.
struct Meta {
  std::string id;
  uint32_t count = 0;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  bool flag = true;
};

// Syntax errors come back first. After that the field calls are chained without checks in between,
// and any fault comes out of finish, so its result must be looked at before the struct is used.
std::string read_meta(std::string_view text, Meta& m) {
  auto tree = marrowby_json::parse_tree(text);
  if (!tree) return tree.error().to_string();
  marrowby_json::RecordReader r(*tree, "struct Meta");
  r.field("id", m.id).field("count", m.count).field("name", m.name).field("tags", m.tags);
  r.field_or_default("flag", m.flag);
  auto done = r.finish();
  return done ? "ok" : done.error().to_string();
}

// A wrong value is reported at its last byte: -1 occupies columns 19 and 20, so the error says 20.
// A duplicate is reported at the end of the second key, and a missing field at the object's
// closing brace. With several fields missing, the one read first is named. Unknown fields are
// ignored, and 1.0 is refused for an integer although its value is whole.
TEST(JsonRecord, StrictReading) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"id":"a","count":1,"tags":[]})", "ok"},
      {R"({"id":"a","count":1,"tags":[],"name":null,"extra":{"x":1}})", "ok"},
      {R"({"count":1,"tags":[]})", "missing field `id` at line 1 column 21"},
      {R"({"tags":[]})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a","id":"b","count":1,"tags":[]})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"count":1,"tags":[]})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","count":-1,"tags":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296,"tags":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":1.0,"tags":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":true,"tags":[]})",
       "invalid type: boolean `true`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 30"},
      {R"({"id":"a","count":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"([1])", "invalid type: sequence, expected struct Meta at line 1 column 3"},
      // The first fault in document order wins over a later missing field.
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      // Positions of values and keys on later lines.
      {"{\n  \"id\": \"a\",\r\n  \"count\": -1,\n  \"tags\": []\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 13"},
      {"{\"id\":\"a\",\n\n \"id\":\"b\"}", "duplicate field `id` at line 3 column 5"},
      {"{\"id\":\"a\",\"tags\":[],\n\"x\":[\n1,\n2]\n}",
       "missing field `count` at line 5 column 1"},
  };
  for (const auto& c : cases) {
    Meta m;
    EXPECT_EQ(read_meta(c.text, m), c.result) << c.text;
  }
  Meta m;
  // The members come in another order than the field calls, which must not matter, and flag must
  // replace its default.
  ASSERT_EQ(read_meta(R"({"id":"a","count":7,"tags":["x"],"flag":false,"name":"n"})", m), "ok");
  EXPECT_EQ(m.count, 7u);
  EXPECT_EQ(m.name, "n");
  EXPECT_FALSE(m.flag);
}

// A choice is either a bare name or a map with that name as its single key and null as its value.
// Names are matched with their case, and the result is the position in the list, so "deepgram"
// gives 2. These values are built in memory rather than parsed, and the error texts carry no
// position.
TEST(JsonRecord, Choices) {
  static constexpr std::string_view kVariants[] = {"whisper", "openai", "deepgram"};
  struct Case {
    nlohmann::json value;
    std::string result;
  } cases[] = {
      {"deepgram", "2"},
      {{{"deepgram", nullptr}}, "2"},
      {"Deepgram", "unknown variant `Deepgram`, expected one of `whisper`, `openai`, `deepgram`"},
      {1, "invalid type: integer `1`, expected string or map"},
      {{{"deepgram", nullptr}, {"openai", nullptr}},
       "invalid value: map, expected map with a single key"},
      {{{"deepgram", 5}}, "invalid type: integer `5`, expected unit variant"},
  };
  for (const auto& c : cases) {
    // No variant has this number, so a success that forgot to set the index would show up as "99".
    // A returned value means a fault.
    size_t index = 99;
    auto f = marrowby_json::read_choice(marrowby_json::to_node(c.value), kVariants, index);
    EXPECT_EQ(f ? f->to_string() : std::to_string(index), c.result) << c.value.dump();
  }
}

// Each longest piece that could still begin a valid character becomes one U+FFFD. F0 9F 98 is such
// a piece and gives one, while in ED A0 80 the second byte is already impossible after ED, so each
// of the three bytes gives its own.
TEST(Utf8, ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marrowby_json::utf8::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(marrowby_json::utf8::to_valid_utf8(c.in), c.repaired) << c.in;
  }
  // Each case inside long ASCII text, at every offset from a word's start, is judged the same.
  for (const auto& c : cases) {
    // Seventy offsets pass a full 64-byte block, so every case is met inside, across and after the
    // wide steps a fast scan may take.
    for (size_t at = 0; at < 70; ++at) {
      const std::string text = std::string(at, 'a') + c.in + std::string(40, 'b');
      EXPECT_EQ(marrowby_json::utf8::is_valid_utf8(text), c.valid) << c.in << " at " << at;
      // The same text cut right after the case: a truncated sequence must fail even when no byte
      // follows to reveal it.
      EXPECT_EQ(marrowby_json::utf8::is_valid_utf8(text.substr(0, at + c.in.size())), c.valid)
          << c.in << " ending the text at " << at;
    }
  }
}

// UTF-8 by its definition: a lead byte names the length, the code point is not overlong, not a
// surrogate and not past U+10FFFF.
bool model_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = b(i);
    // Zero marks a byte that cannot lead: a stray continuation byte, or one from F8 upwards.
    size_t len = lead < 0x80         ? 1
                 : (lead >> 5) == 6  ? 2
                 : (lead >> 4) == 14 ? 3
                 : (lead >> 3) == 30 ? 4
                                     : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For E2 82 AC the value grows from 0x2 to 0x82 and then to 0x20AC.
    uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Indexed by length, with index 0 unused: a smaller code point would have fitted in fewer
    // bytes. C0 AF decodes to 0x2F, below 0x80, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(Utf8, ValidationAgreesWithTheDefinitionOnMixedText) {
  // Runs of ASCII of every length between characters and stray bytes of every kind, so that each
  // lands at every place of a sixteen-byte block.
  const std::string pieces[] = {
      "a",    "abcdefghijklmno", "\xC3\xA9",     "\xE2\x86\x92",     "\xF0\x9F\x98\x80", "\x80",
      "\xC2", "\xE0\xA0",        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC1\xBF",         "\xFF"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    // Every other text starts with up to two blocks of sixty-four ASCII bytes and more.
    std::string text(round % 2 == 0 ? 0 : rng() % 150, 'a');
    const size_t parts = 1 + rng() % 12;
    for (size_t k = 0; k < parts; ++k) {
      // Mostly valid pieces, so that a long text can still be valid.
      const size_t pick = rng() % 40;
      // Picks 0 to 11 take any piece, 12 to 25 take 1 to 14 ASCII letters, and the rest take one
      // of the three whole characters. Only 7 picks in 40 add a faulty piece.
      text += pick < 12   ? pieces[pick]
              : pick < 26 ? pieces[1].substr(0, pick - 11)
                          : pieces[2 + pick % 3];
    }
    // The joined text has to be judged, not its pieces: C2 followed by 80 is a valid character
    // although each alone is not.
    ASSERT_EQ(marrowby_json::utf8::is_valid_utf8(text), model_valid_utf8(text)) << text;
  }
}

// Trimming takes off whole characters, here including U+0085, U+00A0 and U+3000, and leaves inner
// spaces alone. An invalid byte is not white space, so it stops the trimming and shields the
// spaces behind it.
TEST(Utf8, TrimUsesWhiteSpaceProperty) {
  using marrowby_json::utf8::trim;
  EXPECT_EQ(trim(" \t\n\v\f\r x y \xC2\x85\xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");                                     // U+200B is not White_Space
  EXPECT_EQ(trim("\xE2\x80\xA8x\xE2\x80\xAF"), "x");  // U+2028, U+202F are
  EXPECT_EQ(trim("\xFF x \xFF"), "\xFF x \xFF");
  EXPECT_EQ(trim("   "), "");
  // Takes a code point, not a byte: DEL and U+009F are controls, and U+00A0 is the first one past
  // that range.
  EXPECT_TRUE(marrowby_json::utf8::is_control(0x7F));
  EXPECT_TRUE(marrowby_json::utf8::is_control(0x9F));
  EXPECT_FALSE(marrowby_json::utf8::is_control(0xA0));
}

}  // namespace
