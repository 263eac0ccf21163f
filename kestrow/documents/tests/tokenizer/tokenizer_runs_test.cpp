// Tokens taken a run at a time (TokenStream::next_run) against the same pipeline's tokens taken
// one by one (advance(), the full path): random texts of ASCII words of every length, digits,
// separators, letters of two, three and four bytes, characters whose lower case is longer or not
// a letter, bytes that are no UTF-8, words cut by the remove-long rule, and more tokens than a
// run holds. The "default" pipeline takes its ASCII words the quick way and falls back to the full
// path at the first byte >= 0x80; every token, offset, position and key must be the full path's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kestrow/documents/tokenizer/text_analyzer.h"

namespace kestrow::documents::tokenizer {
namespace {

// The default pipeline's stream has a quick way of its own (a plain loop would also pass the
// comparisons below, only slower).
static_assert(requires(LowerCaserTokenStream<RemoveLongFilterStream<SimpleTokenStream>> & stream,
                       TokenRun& run) { stream.next_run(run); });

struct RunToken {
  std::string text;
  uint64_t from, to, position, position_length;
  bool operator==(const RunToken&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RunToken& t) {
  return os << "{\"" << t.text << "\" " << t.from << ".." << t.to << " @" << t.position << "+"
            << t.position_length << "}";
}

// The text copied into a buffer of exactly its size, so that a read past it is seen by the
// sanitizers.
struct ExactText {
  explicit ExactText(const std::string& s) : bytes(new char[s.size()]), size(s.size()) {
    std::memcpy(bytes.get(), s.data(), s.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  size_t size;
};

std::vector<RunToken> one_by_one(TextAnalyzer& analyzer, const std::string& text) {
  const ExactText exact(text);
  std::vector<RunToken> out;
  auto stream = analyzer.token_stream(exact.view());
  while (stream.advance()) {
    const Token& t = stream.token();
    out.push_back({t.text, t.offset_from, t.offset_to, t.position, t.position_length});
  }
  return out;
}

std::vector<RunToken> in_runs(TextAnalyzer& analyzer, const std::string& text,
                              const std::string& prefix) {
  const ExactText exact(text);
  std::vector<RunToken> out;
  auto stream = analyzer.token_stream(exact.view());
  TokenRun run;
  run.reset({reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()});
  while (stream.next_run(run)) {
    EXPECT_LE(run.size(), TokenRun::kCapacity);
    for (const TokenRun::Entry& e : run) {
      const auto key = run.key(e);
      const std::string text_of_key(key.begin() + static_cast<ptrdiff_t>(prefix.size()), key.end());
      EXPECT_EQ(std::string(key.begin(), key.begin() + static_cast<ptrdiff_t>(prefix.size())),
                prefix);
      EXPECT_EQ(text_of_key, run.text(e));
      out.push_back({text_of_key, e.offset_from, e.offset_to, e.position, e.position_length});
    }
    run.clear();
  }
  EXPECT_FALSE(stream.next_run(run));  // and it stays done
  return out;
}

// A random text of pieces: ASCII words of 1 to 50 letters and digits in both cases, words with a
// letter beyond ASCII inside or at their ends, lone characters of every width, separators of
// both kinds, bytes that are no UTF-8.
std::string random_text(std::mt19937& rng) {
  static const char* const kNonAscii[] = {
      "\xc3\xa9",          // é
      "\xc3\x89",          // É
      "\xc3\x9f",          // ß
      "\xc4\xb0",          // İ, lower case i + combining dot (longer)
      "\xce\xa3",          // Σ
      "\xd0\x96",          // Ж
      "\xe6\x96\x87",      // 文
      "\xe2\xb0\x80",      // Glagolitic capital az
      "\xf0\x90\x90\x80",  // Deseret capital long i
      "\xe2\x80\x94",      // em dash: a separator
      "\xf0\x9f\x98\x80",  // an emoji: a separator
      "\xcc\x81",          // combining acute accent
      "\xd9\xa3",          // Arabic-Indic digit three
      "\xff",              // no UTF-8
      "\xc3",              // a lead byte without its continuation
      "\x80",              // a lone continuation byte
  };
  static const char* const kSeparators[] = {" ", ", ", "\n",   "\t",   "--", "_",
                                            "'", ". ", "\x7f", "\x01", "(",  ")"};
  static const char kWordBytes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  const uint32_t pieces = rng() % 4 == 0 ? 80 + rng() % 100 : rng() % 30;
  for (uint32_t p = 0; p < pieces; ++p) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const uint32_t len = rng() % 5 == 0 ? 14 + rng() % 37 : 1 + rng() % 12;
        for (uint32_t i = 0; i < len; ++i) text += kWordBytes[rng() % (sizeof(kWordBytes) - 1)];
        break;
      }
      case 3: {  // a word with letters beyond ASCII in it
        const uint32_t len = 1 + rng() % 20;
        for (uint32_t i = 0; i < len; ++i) {
          if (rng() % 4 == 0) {
            text += kNonAscii[rng() % 9];
          } else {
            text += kWordBytes[rng() % 52];
          }
        }
        break;
      }
      case 4:
        text += kNonAscii[rng() % std::size(kNonAscii)];
        break;
      default:
        text += kSeparators[rng() % std::size(kSeparators)];
    }
  }
  return text;
}

TEST(TokenizerRuns, RunsGiveTheFullPathsTokensOnRandomText) {
  const TokenizerManager manager = TokenizerManager::with_defaults();
  std::mt19937 rng(20261217);
  std::vector<std::string> texts = {"",
                                    " ",
                                    "A",
                                    "\xc3\xa9",
                                    "abc",
                                    "ABCDEFGHIJKLMNOP",
                                    "abcdefghijklmno,",
                                    "abcdefghijklmno\xc3\xa9 x"};
  for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
  for (const char* pipeline : {"default", "en_stem", "whitespace", "raw"}) {
    TextAnalyzer kept = *manager.get(pipeline);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      TextAnalyzer fresh = *manager.get(pipeline);
      const std::vector<RunToken> expected = one_by_one(fresh, text);
      // A field header of 5 bytes, as a text field's terms have, and a JSON path's longer one.
      const std::string prefix =
          i % 2 == 0 ? std::string("\0\0\0\1s", 5) : std::string("\0\0\0\2j\0\0\0\7s", 10);
      ASSERT_EQ(in_runs(kept, text, prefix), expected)
          << pipeline << ", text " << i << ": \"" << text << "\"";
    }
  }
}

// The 16-byte classifier of the quick way and its plain twin agree on every kind of byte.
TEST(TokenizerRuns, SixteenBytesAtOnceMatchTheirPlainTwin) {
  std::mt19937 rng(5);
  const unsigned char kBytes[] = {'a', 'z', 'A', 'Z',  '0',  '9',  '@',  '[',  '`',  '{',
                                  '/', ':', ' ', 0x7f, 0x80, 0xc1, 0xe1, 0xfa, 0xff, 0x00};
  for (int i = 0; i < 20000; ++i) {
    unsigned char in[16];
    for (unsigned char& b : in) {
      b = rng() % 3 == 0 ? kBytes[rng() % std::size(kBytes)] : static_cast<unsigned char>(rng());
    }
    // Mostly leading runs of letters and digits, as words are.
    const unsigned lead = rng() % 17;
    for (unsigned k = 0; k < lead; ++k) in[k] = "aZ09mQ"[rng() % 6];
    unsigned char quick[16], plain[16];
    const unsigned q = detail::ascii_alnum_prefix16(in, quick);
    const unsigned p = detail::ascii_alnum_prefix16_scalar(in, plain);
    ASSERT_EQ(q, p) << i;
    ASSERT_EQ(0, std::memcmp(quick, plain, 16)) << i;
    ASSERT_GE(q, lead);
  }
}

// The eight-byte lower-casing of the quick way changes 'A' to 'Z' alone, whatever the other bytes.
TEST(TokenizerRuns, EightByteLowerCasingChangesOnlyCapitals) {
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t word = 0;
    for (int k = 0; k < 8; ++k) word |= uint64_t{static_cast<uint8_t>(b + 37 * k)} << (8 * k);
    const uint64_t lowered = TokenRun::ascii_lowercase_word(word);
    for (int k = 0; k < 8; ++k) {
      const auto in = static_cast<uint8_t>(word >> (8 * k));
      const auto out = static_cast<uint8_t>(lowered >> (8 * k));
      ASSERT_EQ(out, in >= 'A' && in <= 'Z' ? in + 32 : in) << b << " " << k;
    }
  }
}

}  // namespace
}  // namespace kestrow::documents::tokenizer
