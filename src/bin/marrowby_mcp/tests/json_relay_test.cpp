// The relay of one JSON text to a writer against the long way it stands for: parse the text and
// write the value. Both must give the same bytes in every layout and at any depth, and agree on
// which texts are JSON at all, for event-log lines of every shape and for every cut and flipped
// byte of them.
#include "mcp/json_relay.h"

#include <gtest/gtest.h>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp {
namespace {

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
    JsonRelay r;
    ok = r.write(text, w);
  } else {
    auto value = marrowby_json::parse(text);
    ok = value.has_value();
    if (ok) w.value(*value);
  }
  w.number(2);
  w.end_array();
  w.end_object();
  return out;
}

void expect_relayed_same(std::string_view text) {
  if (!marrowby_json::utf8::is_valid_utf8(text)) return;  // the relay is handed checked text
  for (auto layout : {TextWriter::Layout::Pretty, TextWriter::Layout::Compact}) {
    for (bool quoted : {false, true}) {
      bool relayed = false, parsed = false;
      const std::string got = relayed_text(text, layout, quoted, true, relayed);
      const std::string want = relayed_text(text, layout, quoted, false, parsed);
      ASSERT_EQ(relayed, parsed) << text;
      ASSERT_EQ(got, want) << text;
    }
  }
  JsonRelay r;
  ASSERT_EQ(r.valid(text), marrowby_json::parse(text).has_value()) << text;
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

}  // namespace
}  // namespace marrowby_mcp
