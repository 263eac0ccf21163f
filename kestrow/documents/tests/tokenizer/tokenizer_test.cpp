/*
 * Checks the tokens that the named pipelines, the facet tokenizer and pre-tokenized text give,
 * comparing whole lists of text, byte offsets and position. Most pipeline cases go through the two
 * run overloads: one looks a pipeline up by name and hands it to the other, which drains a stream
 * into Tok values. Facet paths are collected by a helper of their own that reads with a cap. The
 * last tests take pre-tokenized text through its JSON and length-prefixed forms and replay it as a
 * stream.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kestrow/documents/schema/facet.h"
#include "kestrow/documents/tokenizer/pre_tokenized.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow_common/assert.h"

namespace {

using namespace kestrow::documents::tokenizer;

// What one token is compared by. Position length is left out because run checks it to be 1 on
// every token it collects.
struct Tok {
  std::string text;
  uint64_t from, to, position;
  bool operator==(const Tok&) const = default;
};

// Lets a failed comparison print its tokens readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << t.text << " " << t.from << ".." << t.to << " @" << t.position << "}";
}

// Takes the analyzer by value, so a caller that passes an lvalue keeps its own object for another
// text. The text of each token is copied out inside the callback, because the stream reuses one
// token.
std::vector<Tok> run(TextAnalyzer analyzer, std::string_view text) {
  std::vector<Tok> out;
  auto stream = analyzer.token_stream(text);
  stream.process([&](const Token& t) {
    out.push_back(Tok{t.text, t.offset_from, t.offset_to, t.position});
    EXPECT_EQ(t.position_length, 1u);
  });
  return out;
}

// The manager is a temporary, so the analyzer has to go on working after its manager is gone.
std::vector<Tok> run(std::string_view pipeline, std::string_view text) {
  auto analyzer = TokenizerManager::with_defaults().get(pipeline);
  EXPECT_TRUE(analyzer.has_value()) << pipeline;
  return run(std::move(*analyzer), text);
}

TEST(Tokenizers, BuiltInPipelines) {
  // One byte either side of the length limit: 39 bytes are kept, 40 dropped.
  const std::string w39(39, 'a'), w40(40, 'b');
  struct Case {
    const char* pipeline;
    std::string text;
    std::vector<Tok> tokens;
  } cases[] = {
      {"default", "Hello, World!", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"default", "", {}},
      {"default", "?!, ...", {}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "Hello, World!", {{"Hello, World!", 0, 13, 0}}},
      {"default", w39, {{w39, 0, 39, 0}}},
      {"default", w40, {}},
      {"default",
       "x " + w40 + " y",
       {{"x", 0, 1, 0}, {"y", 43, 44, 2}}},  // the dropped token keeps its position
      {"default",
       "\xC3\x9Cn\xC3\xAF"
       "code",
       {{"\xC3\xBCn\xC3\xAF"
         "code",
         0, 9, 0}}},
      {"default",
       "l'\xC3\xA9"
       "cole",
       {{"l", 0, 1, 0},
        {"\xC3\xA9"
         "cole",
         2, 8, 1}}},
      {"default", "foo_bar abc123", {{"foo", 0, 3, 0}, {"bar", 4, 7, 1}, {"abc123", 8, 14, 2}}},
      {"default",
       "\xD9\xA3\xE4\xB8\xAD \xE2\x85\xA0",
       {{"\xD9\xA3\xE4\xB8\xAD", 0, 5, 0}, {"\xE2\x85\xB0", 6, 9, 1}}},
      // Full lower-case mapping per character: İ becomes i + combining dot; no final-sigma rule.
      {"default",
       "\xC4\xB0"
       "STANBUL \xCE\xA3\xCE\x91\xCE\xA3",
       {{"i\xCC\x87"
         "stanbul",
         0, 9, 0},
        {"\xCF\x83\xCE\xB1\xCF\x83", 10, 16, 1}}},
      {"whitespace", "Foo\tbar", {{"Foo", 0, 3, 0}, {"bar", 4, 7, 1}}},
      {"whitespace",
       "a\vb c\xC2\xA0"
       "d\r\ne\ff",
       {{"a\vb", 0, 3, 0},
        {"c\xC2\xA0"
         "d",
         4, 8, 1},
        {"e", 10, 11, 2},
        {"f", 12, 13, 3}}},
      {"en_stem",
       "Running runners easily",
       {{"run", 0, 7, 0}, {"runner", 8, 15, 1}, {"easili", 16, 22, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.pipeline, c.text), c.tokens) << c.pipeline << " on " << c.text;
  }
}

// Every ASCII byte between two letters: the simple tokenizer keeps exactly the letters and digits
// inside a word, the whitespace tokenizer splits on exactly its five characters.
TEST(Tokenizers, EveryAsciiByteSplitsOrJoinsAsItsClassSays) {
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    // The byte is appended as a char, not through a C string, so for 0 the text still has three
    // bytes.
    const std::string text = std::string("x") + c + "Y";
    const bool word = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const std::string lower(1, static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
    // For 'Q' one token "xqy" at 0..3; for '-' two tokens, "x" at 0..1 and "y" at 2..3.
    const std::vector<Tok> simple = word ? std::vector<Tok>{{"x" + lower + "y", 0, 3, 0}}
                                         : std::vector<Tok>{{"x", 0, 1, 0}, {"y", 2, 3, 1}};
    EXPECT_EQ(run("default", text), simple) << "byte " << b;
    // Vertical tab (0x0B) is not among the five, so it stays inside a whitespace token.
    const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
    const std::vector<Tok> split = space ? std::vector<Tok>{{"x", 0, 1, 0}, {"Y", 2, 3, 1}}
                                         : std::vector<Tok>{{text, 0, 3, 0}};
    EXPECT_EQ(run("whitespace", text), split) << "byte " << b;
  }
}

TEST(Tokenizers, StreamsReuseOneTokenAndRestartCleanly) {
  auto analyzer = *TokenizerManager::with_defaults().get("default");
  EXPECT_EQ(run(analyzer, "One TWO"), (std::vector<Tok>{{"one", 0, 3, 0}, {"two", 4, 7, 1}}));
  // A second text on the same pipeline starts again from position 0.
  auto stream = analyzer.token_stream("Three");
  // Must stop the test on null, since the lines below read the token that next() moved to.
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.token().text, "three");
  EXPECT_EQ(stream.token().position, 0u);
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(Tokenizers, WordsOfEveryLengthComeOutWhole) {
  // Words of 1 to 39 bytes, long and short in turn so that the reused token text shrinks and grows
  // again: each comes out exactly, with nothing of its neighbours.
  const std::string letters = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789aBcDeFgH";
  std::string text;
  std::vector<Tok> as_is, lowered;
  for (uint64_t i = 0; i < 39; ++i) {
    // Even i gives 1, 2, up to 20 and odd i gives 39, 38, down to 21, so each length from 1 to 39
    // comes up once. A word of 40 bytes would be dropped by "default" and break the expected list.
    const size_t len = i % 2 == 0 ? i / 2 + 1 : 39 - i / 2;
    // The start shifts by 0 to 4 so that neighbouring words differ. The 44 letters cover the
    // furthest reach, 4 + 39 = 43; a shorter string would make substr cut words silently.
    const std::string word = letters.substr(i % 5, len);
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    as_is.push_back(Tok{word, text.size(), text.size() + len, i});
    lowered.push_back(Tok{lower, text.size(), text.size() + len, i});
    text += word;
    text += ' ';
  }
  EXPECT_EQ(run("whitespace", text), as_is);
  EXPECT_EQ(run("default", text), lowered);
}

// Every prefix of the encoded path, root first. The stream is read with a cap so that a stream
// that never ends fails the test instead of hanging it.
std::vector<std::string> facet_tokens(std::string_view text_form) {
  auto facet = kestrow::documents::schema::Facet::from_text(text_form);
  EXPECT_TRUE(facet.has_value()) << text_form;
  FacetTokenizer tokenizer;
  auto stream = tokenizer.token_stream(facet->encoded_str());
  std::vector<std::string> got;
  // The size is tested first, so at the cap the stream is not advanced again, and the check after
  // the loop shows whether it would have gone on. For a stream that ended by itself, that check
  // proves it stays ended.
  while (got.size() < 16 && stream.advance()) {
    got.push_back(stream.token().text);
    EXPECT_EQ(stream.token().position, 0u);
    EXPECT_EQ(stream.token().offset_from, 0u);
    EXPECT_EQ(stream.token().offset_to, 0u);
  }
  EXPECT_FALSE(stream.advance()) << text_form << ": the stream did not end";
  return got;
}

TEST(Tokenizers, FacetPrefixes) {
  using namespace std::string_literals;
  // Encoded paths separate segments with a zero byte, so the expected tokens need the s suffix; a
  // plain literal would be cut at the first zero. "/a//b" is encoded as a, 0, 0, b, and a prefix
  // ends before each separator and at the end. In "//b" the prefix before the first separator is
  // empty like the root, and is given only once.
  const struct {
    std::string_view text_form;
    std::vector<std::string> tokens;
  } cases[] = {
      {"/", {""}},
      {"/a", {"", "a"}},
      {"/a/bc/d", {"", "a", "a\0bc"s, "a\0bc\0d"s}},
      // Empty segments: a separator at byte 0, or two separators in a row.
      {"//b", {"", "\0b"s}},
      {"//", {"", "\0"s}},
      {"/a//b", {"", "a", "a\0"s, "a\0\0b"s}},
      {"/a/", {"", "a", "a\0"s}},
  };
  for (const auto& c : cases) EXPECT_EQ(facet_tokens(c.text_form), c.tokens) << c.text_form;
}

TEST(TokenizerManager, SharedTableRegisterAndGet) {
  TokenizerManager manager = TokenizerManager::with_defaults();
  TokenizerManager copy = manager;
  EXPECT_FALSE(manager.get("missing"));
  copy.register_tokenizer("default", raw_analyzer());  // replaces, seen through every copy
  // One token with its case kept shows the raw pipeline; the earlier "default" would give "a" and
  // "b".
  EXPECT_EQ(run(*manager.get("default"), "A b"), (std::vector<Tok>{{"A b", 0, 3, 0}}));
  EXPECT_TRUE(TokenizerManager().get("raw") == std::nullopt);
}

}  // namespace

namespace {

using namespace kestrow::documents::tokenizer;

TEST(PreTokenized, StoredFormRoundTrip) {
  PreTokenizedString value{"Hello world", {}};
  Token a;
  a.offset_from = 0, a.offset_to = 5, a.position = 0, a.text = "hello";
  Token b;
  b.offset_from = 6, b.offset_to = 11, b.position = 1, b.text = "world";
  value.tokens = {a, b};
  // Compared as exact text, so key order and the absence of spaces are part of the stored form.
  // Position length was never set above and comes out as its default, 1.
  EXPECT_EQ(
      value.to_json_text(),
      R"({"text":"Hello world","tokens":[{"offset_from":0,"offset_to":5,"position":0,"text":"hello",)"
      R"("position_length":1},{"offset_from":6,"offset_to":11,"position":1,"text":"world","position_length":1}]})");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(value.serialize(bytes));
  // VInt length (high bit on the last byte), then the JSON text.
  const size_t len = value.to_json_text().size();
  // The checks below expect a length of two bytes, which needs more than 127. Here it is 194: the
  // low seven bits give 0x42, then 194 >> 7 = 1 with the high bit set gives 0x81.
  ASSERT_GT(len, 127u);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(len & 0x7F));
  EXPECT_EQ(bytes[1], static_cast<uint8_t>((len >> 7) | 0x80));
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.end()), value.to_json_text());
  std::span<const uint8_t> in(bytes);
  auto back = PreTokenizedString::deserialize(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);

  PreTokenizedStream stream(value);
  std::vector<uint64_t> positions;
  stream.process([&](const Token& t) { positions.push_back(t.position); });
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 1}));
}

// Unknown keys and trailing spaces are accepted, as is the array form with its fields in order. A
// missing or repeated key and trailing text are refused; position_length has no default when read.
TEST(PreTokenized, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"tokens":[],"text":"x","extra":1})", true},
      {R"(["x",[[0,1,0,"x",1]]])", true},
      {R"({"text":"x"})", false},
      {R"({"text":"x","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"x"}]})", false},
      {R"({"text":"x","text":"y","tokens":[]})", false},
      {R"({"text":"x","tokens":[]} x)", false},
      {R"({"text":"x","tokens":[]}  )", true},
  };
  for (const auto& c : cases) {
    auto r = PreTokenizedString::from_json_text(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      EXPECT_EQ(r.error().message, "Failed to parse string data as PreTokenizedString.");
    }
  }
  // The braces matter: with PreTokenizedString() this line would declare a function. No advance
  // has happened yet, so there is no current token to read.
  PreTokenizedStream unstarted(PreTokenizedString{});
  EXPECT_THROW(unstarted.token(), kestrow::AssertionFailure);
}

}  // namespace
