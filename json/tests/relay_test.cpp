// The relay of one JSON text to a writer against the long way it stands for: parse the text and
// write the value. Both must give the same bytes in every layout and at any depth, and agree on
// which texts are JSON at all, for event-log lines of every shape and for every cut and flipped
// byte of them, and for lines drawn at random with a fixed seed.
#include "marrowby_json/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "marrowby_json/writer.h"

namespace marrowby_json {
namespace {

using TextWriter = Writer;


// The text written as the second element of an array under the key "events", as get_session
// writes its events.
std::string relayed_text(std::string_view text, TextWriter::Layout layout, bool quoted, bool relay,
                         bool& ok) {
  std::string out;
  TextWriter w(out, layout, quoted);
  w.begin_object();
  w.key("events");
  w.begin_array();
  w.number(1);
  if (relay) {
    Relay r;
    ok = r.write(text, w);
  } else {
    auto value = parse(text);
    ok = value.has_value();
    if (ok) w.value(*value);
  }
  w.number(2);
  w.end_array();
  w.end_object();
  return out;
}

void expect_relayed_same(std::string_view text) {
  if (!utf8::is_valid_utf8(text)) return;  // the relay is handed checked text
  for (auto layout : {TextWriter::Layout::Pretty, TextWriter::Layout::Compact}) {
    for (bool quoted : {false, true}) {
      bool relayed = false, parsed = false;
      const std::string got = relayed_text(text, layout, quoted, true, relayed);
      const std::string want = relayed_text(text, layout, quoted, false, parsed);
      ASSERT_EQ(relayed, parsed) << text;
      ASSERT_EQ(got, want) << text;
    }
  }
  Relay r;
  ASSERT_EQ(r.valid(text), parse(text).has_value()) << text;
}

const char* const kRelayedLines[] = {
    R"({"t":"transcript","timestamp_ms":1000,"end_ms":2500,"text":"maximum entropy"})",
    R"({"t":"marker","marker":"Exam \"1\"","note":"chap\\ter\t3 \/ \b\f\n\r","slide_page":2})",
    R"({"z":1,"a":2,"m":{"y":[1,{"b":true,"a":false}],"x":null},"é":3,"E":4,"e":5})",
    R"({"dup":1,"dup":[1,2],"a":{"k":1,"k":{"j":2}},"dup":"last"})",
    R"({"nums":[0,-0,1,-1,12,123456789012345678,1234567890123456789,-999999999999999999,
        -9223372036854775808,18446744073709551615,18446744073709551616,1.5,-2.25,1e300,1E-7,
        0.1,2.7498224,100.0,1e2,5e-324,1e-400,1.7976931348623157e308,-0.0,3.0e-5,1e400]})",
    R"(  {"a" : [ ] , "b":{ } ,"c" :[[],[[]],{}]}  )",
    "{\"text\":\"\xc3\xbc\xe2\x86\x92 \xce\x94S \xf0\x9f\x98\x80 \x7f\"}",
    R"({"u":"\u00e9 \ud83d\ude00 \u0001","v":"plain"})",
    R"({"k\"ey":1,"k\/":2})",
    // Strings past sixteen bytes, with escapes and letters of two to four bytes at every offset
    // of the cut and flipped variants.
    "{\"text\":\"one that runs past sixteen bytes \\\"twice\\\" or more \\\\ \xc3\xbc "
    "\xe2\x86\x92 \xf0\x9f\x98\x80 and a tab\\t here, then plain text to the end\",\"k\":12345678}",
    R"([1,"two",[3,[4,[5]]],{"six":6}])",
    R"("a string")",
    R"(-12)",
    R"(true)",
    R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
    // Nested deeper than the writer's break strings reach from where the value goes.
    R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"k":["x",1.5,{"j":""q""}]}]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
    R"({"a":1,})",
    R"({"a":01})",
    R"({"a":1} x)",
    R"({"a":1}{"b":2})",
    R"({"a":"tab	inside"})",
    R"({"a":"\x"})",
    R"({"a":tru})",
    R"({a:1})",
    R"({"a" 1})",
    R"([1 2])",
    "",
    " ",
    "{\"a\":1}\xc2\xa0",
};

TEST(JsonRelay, WritesWhatParsingAndWritingGives) {
  for (const char* line : kRelayedLines) expect_relayed_same(line);
}

TEST(JsonRelay, AgreesOnEveryCutAndFlippedByte) {
  const std::string bytes = "\"{}[],:\\/ -.0e1tfnu\t\x01";
  for (const char* line : kRelayedLines) {
    const std::string text = line;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_NO_FATAL_FAILURE(expect_relayed_same(text.substr(0, cut)));
      for (char b : bytes) {
        if (cut == text.size()) break;
        std::string flipped = text;
        flipped[cut] = b;
        ASSERT_NO_FATAL_FAILURE(expect_relayed_same(flipped));
      }
    }
  }
}

// Lines relayed one after another by one relay into one writer, against each line parsed and
// written by another: what the relay keeps from one line to the next (its tokens, its members)
// must never show. Every third line goes one level deeper, and one relay serves writers of every
// layout.
void expect_sequence_same(const std::vector<std::string>& lines) {
  Relay relay;  // also from one layout to the next
  for (bool quoted : {true, false}) {
    for (auto layout : {TextWriter::Layout::Pretty, TextWriter::Layout::Compact}) {
      std::string got, want;
      TextWriter g(got, layout, quoted), w(want, layout, quoted);
      g.begin_array();
      w.begin_array();
      for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        if (!utf8::is_valid_utf8(line)) continue;
        const size_t got_from = got.size(), want_from = want.size();
        const bool deeper = k % 3 == 2;
        if (deeper) {
          g.begin_array();
          w.begin_array();
        }
        const bool relayed = relay.write(line, g);
        auto value = parse(line);
        ASSERT_EQ(relayed, value.has_value()) << line;
        if (value) w.value(*value);
        if (deeper) {
          g.end_array();
          w.end_array();
        }
        ASSERT_EQ(got.substr(got_from), want.substr(want_from))
            << "line " << k << ": " << line << (k > 0 ? "\nafter: " + lines[k - 1] : "");
      }
    }
  }
}

TEST(JsonRelay, LinesOfTheSameKeysInARowWriteWhatParsingAndWritingGives) {
  // Objects of scalars, each followed by its cut, flipped and lengthened variants, each of those
  // right after the line itself.
  const char* const kFlat[] = {
      R"({"t":"transcript","timestamp_ms":1000,"end_ms":2500,"text":"maximum entropy"})",
      R"({"t":"marker","marker":"Exam \"1\"","note":"chap\\ter\t3 \/ \b\f\n\r","slide_page":2})",
      R"({"z":null,"a":true,"m":false,"e":-12,"d":1.5e3,"s":"x","ab":0,"b":-0.25})",
      R"({"k":1,"k":2,"j":"repeated"})",
      "{\"text\":\"one that runs past sixteen bytes \\\"twice\\\" \xc3\xbc \xe2\x86\x92 "
      "\xf0\x9f\x98\x80 and plain text to the end\",\"k\":12345678}",
  };
  const std::string bytes = "\"{}[],:\\/ -.0e1tfnu\t\x01k";
  std::vector<std::string> lines;
  for (const char* flat : kFlat) {
    const std::string line = flat;
    lines.push_back(line);
    lines.push_back(line);
    const auto after_line = [&](std::string variant) {
      lines.push_back(line);
      lines.push_back(std::move(variant));
    };
    for (const char* tail : {" ", "x", "}", ",\"t\":1}"}) after_line(line + tail);
    for (size_t cut = 0; cut < line.size(); ++cut) {
      after_line(line.substr(0, cut));
      for (char b : bytes) {
        std::string flipped = line;
        flipped[cut] = b;
        after_line(flipped);
      }
    }
  }
  // The last lines are the first one at the outer depth, as the next layout's first line is.
  do {
    lines.push_back(kFlat[0]);
  } while (lines.size() % 3 != 2);
  expect_sequence_same(lines);
}

// Lines drawn at random (fixed seed): runs of objects with the same keys in the same order, as a
// log's lines of one kind are, whose values are strings of ASCII and of two- to four-byte
// characters with every kind of escape, numbers of every form and, now and then, a container;
// now and then keys in another order, a repeated key, a line cut off, a stray byte, white space.
// Each is written by one relay after the other and compared with parsing and writing.
class RandomLines {
 public:
  explicit RandomLines(unsigned seed) : rng_(seed) {}

  std::vector<std::string> lines(size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      std::vector<std::string> keys;
      const size_t n = 1 + pick(6);
      for (size_t k = 0; k < n; ++k) keys.push_back(key());
      const size_t run = 1 + pick(8);
      for (size_t r = 0; r < run; ++r) out.push_back(damaged(object(keys)));
    }
    return out;
  }

 private:
  size_t pick(size_t n) { return rng_() % n; }

  std::string key() {
    static const char* const kKeys[] = {"t", "text", "timestamp_ms", "end_ms", "marker", "note",
                                        "slide_page", "a", "ab", "\xc3\xa9", "Z", "k_1"};
    return kKeys[pick(std::size(kKeys))];
  }

  std::string string_value() {
    static const char* const kPieces[] = {
        "entropy", " ", "the second law of thermodynamics", "\xc3\xbc", "na\xc3\xafve",
        "\xe2\x86\x92", "\xce\x94S", "\xf0\x9f\x98\x80", "\\\"", "\\\\", "\\/", "\\b", "\\f",
        "\\n", "\\r", "\\t", "\\u00e9", "\\u0001", "\\ud83d\\ude00", "\\u2028", "\\uD834\\uDD1E",
        "\x7f", "\\u0000", "x"};
    std::string text = "\"";
    const size_t parts = pick(4) == 0 ? pick(40) : pick(6);
    for (size_t k = 0; k < parts; ++k) text += kPieces[pick(std::size(kPieces))];
    return text + "\"";
  }

  std::string number_value() {
    static const char* const kForms[] = {"0", "-0", "7", "-12", "1000", "123456789012345678",
                                         "1234567890123456789", "18446744073709551615",
                                         "18446744073709551616", "-9223372036854775808",
                                         "1.5", "-2.25", "0.1", "1e2", "1E-7", "5e-324", "1e400",
                                         "100.0", "3.0e+5", "-0.0"};
    if (pick(3) == 0) return std::to_string(rng_() % 100000000);
    return kForms[pick(std::size(kForms))];
  }

  std::string value(int depth) {
    switch (pick(depth > 1 ? 8 : 10)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
      case 3:
        return number_value();
      case 8: {
        std::string text = "[";
        for (size_t k = 0, n = pick(4); k < n; ++k) text += (k ? "," : "") + value(depth + 1);
        return text + "]";
      }
      case 9: {
        std::string text = "{";
        for (size_t k = 0, n = pick(4); k < n; ++k)
          text += (k ? ",\"" : "\"") + key() + "\":" + value(depth + 1);
        return text + "}";
      }
      default:
        return string_value();
    }
  }

  std::string object(std::vector<std::string> keys) {
    if (pick(10) == 0) std::shuffle(keys.begin(), keys.end(), rng_);
    if (pick(15) == 0) keys.push_back(keys.front());
    const bool spaced = pick(12) == 0;
    std::string text = "{";
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) text += spaced ? " , " : ",";
      text += "\"" + keys[k] + (spaced ? "\" : " : "\":") + value(0);
    }
    return text + "}";
  }

  std::string damaged(std::string line) {
    switch (pick(20)) {
      case 0:
        return line.substr(0, pick(line.size() + 1));
      case 1:
        line[pick(line.size())] = "\"\\{}[],:0e-\x01\xff"[pick(13)];
        return line;
      case 2:
        return "  " + line + " ";
      default:
        return line;
    }
  }

  std::mt19937 rng_;
};

TEST(JsonRelay, RandomLinesWriteWhatParsingAndWritingGives) {
  RandomLines random(56);
  const std::vector<std::string> lines = random.lines(4000);
  expect_sequence_same(lines);
  for (const std::string& line : lines) ASSERT_NO_FATAL_FAILURE(expect_relayed_same(line));
}

}  // namespace
}  // namespace marrowby_json
