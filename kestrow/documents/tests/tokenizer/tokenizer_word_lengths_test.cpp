// Every built-in pipeline over words of every byte length from 1 to 45, in ASCII and in letters of
// two, three and four bytes, alone, at the start, in the middle and at the end of a value: each
// token is exactly its word (lower-cased where the pipeline lower-cases), at its byte offsets and
// position, and the remove-long rule keeps 39 bytes and drops 40, the dropped word keeping its
// position. Each value is tokenized from a buffer of exactly its size, so a read past its end is
// seen by the sanitizers; with a fresh pipeline per value, and with one pipeline kept for every
// value, long and short in turn, so that the token's buffer grows and shrinks; and taken a run at
// a time, as the indexing side takes them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "support/shaped_words.h"

namespace kestrow::documents::tokenizer {
namespace {

using kestrow::testing::kLetterScripts;
using kestrow::testing::kPlacements;
using kestrow::testing::PlacedPart;
using kestrow::testing::Placement;

struct WordToken {
  std::string text;
  uint64_t from, to, position;
  bool operator==(const WordToken&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WordToken& t) {
  return os << "{\"" << t.text << "\" " << t.from << ".." << t.to << " @" << t.position << "}";
}

std::vector<WordToken> tokens_of_exact_buffer(TextAnalyzer& analyzer, const std::string& value) {
  const std::unique_ptr<char[]> exact(new char[value.size()]);
  std::memcpy(exact.get(), value.data(), value.size());
  std::vector<WordToken> out;
  auto stream = analyzer.token_stream(std::string_view(exact.get(), value.size()));
  while (stream.advance()) {
    const Token& t = stream.token();
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  return out;
}

// The same, taken a run at a time (TokenStream::next_run, the indexing side's way, which the
// "default" pipeline serves without the full path for ASCII words), each key checked to be the
// run's prefix and the token's text.
std::vector<WordToken> run_tokens_of_exact_buffer(TextAnalyzer& analyzer,
                                                  const std::string& value) {
  const std::unique_ptr<char[]> exact(new char[value.size()]);
  std::memcpy(exact.get(), value.data(), value.size());
  std::vector<WordToken> out;
  auto stream = analyzer.token_stream(std::string_view(exact.get(), value.size()));
  const std::string prefix = "\x01\x02head";
  TokenRun run;
  run.reset({reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()});
  while (stream.next_run(run)) {
    for (const TokenRun::Entry& e : run) {
      const std::string text(run.text(e));
      const auto key = run.key(e);
      EXPECT_EQ(std::string(key.begin(), key.end()), prefix + text);
      out.push_back({text, e.offset_from, e.offset_to, e.position});
    }
    run.clear();
  }
  return out;
}

// What each pipeline must give for the value of these parts.
std::vector<WordToken> expected_tokens(std::string_view pipeline,
                                       const std::vector<PlacedPart>& parts) {
  std::vector<WordToken> out;
  if (pipeline == "raw") {
    const std::string value = kestrow::testing::value_of(parts);
    return {{value, 0, value.size(), 0}};
  }
  const bool filtered = pipeline == "default" || pipeline == "en_stem";
  for (uint64_t position = 0; position < parts.size(); ++position) {
    const PlacedPart& p = parts[position];
    if (filtered && p.text.size() >= 40) continue;
    out.push_back({filtered ? p.lower : p.text, p.from, p.to, position});
  }
  return out;
}

struct WordCase {
  const char* script;
  size_t bytes;
  Placement placement;
  std::vector<PlacedPart> parts;
};

// Lengths 1 to 45 and back down, every script and placement.
std::vector<WordCase> word_cases() {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 45; ++n) lengths.push_back(n);
  for (size_t n = 45; n >= 1; --n) lengths.push_back(n);
  std::vector<WordCase> out;
  for (size_t bytes : lengths) {
    for (const auto& script : kLetterScripts) {
      const auto word = kestrow::testing::shaped_word(script, bytes);
      EXPECT_EQ(word.text.size(), bytes);
      for (Placement placement : kPlacements) {
        out.push_back(
            {script.name, bytes, placement, kestrow::testing::placed_parts(word, placement)});
      }
    }
  }
  return out;
}

TEST(TokenizerWordLengths, EveryPipelineGivesEachWordWhole) {
  const TokenizerManager manager = TokenizerManager::with_defaults();
  const std::vector<WordCase> cases = word_cases();
  for (const char* pipeline : {"raw", "default", "en_stem", "whitespace"}) {
    TextAnalyzer kept = *manager.get(pipeline);
    for (const WordCase& c : cases) {
      const std::string value = kestrow::testing::value_of(c.parts);
      const std::vector<WordToken> expected = expected_tokens(pipeline, c.parts);
      TextAnalyzer fresh = *manager.get(pipeline);
      ASSERT_EQ(tokens_of_exact_buffer(fresh, value), expected)
          << pipeline << ", fresh, " << c.script << " word of " << c.bytes << " bytes, "
          << kestrow::testing::placement_name(c.placement);
      ASSERT_EQ(tokens_of_exact_buffer(kept, value), expected)
          << pipeline << ", reused, " << c.script << " word of " << c.bytes << " bytes, "
          << kestrow::testing::placement_name(c.placement);
      ASSERT_EQ(run_tokens_of_exact_buffer(kept, value), expected)
          << pipeline << ", in runs, " << c.script << " word of " << c.bytes << " bytes, "
          << kestrow::testing::placement_name(c.placement);
    }
  }
}

// The limit itself, said plainly: in the middle of a value a word of 39 bytes is the second of
// three tokens, one of 40 bytes leaves the fillers at positions 0 and 2.
TEST(TokenizerWordLengths, RemoveLongKeeps39BytesAndDrops40) {
  const TokenizerManager manager = TokenizerManager::with_defaults();
  for (const auto& script : kLetterScripts) {
    for (const char* pipeline : {"default", "en_stem"}) {
      TextAnalyzer analyzer = *manager.get(pipeline);
      for (size_t bytes : {39u, 40u}) {
        const auto word = kestrow::testing::shaped_word(script, bytes);
        const auto tokens = tokens_of_exact_buffer(analyzer, "bcd " + word.text + " fgh");
        std::vector<uint64_t> positions;
        for (const WordToken& t : tokens) positions.push_back(t.position);
        const std::vector<uint64_t> expected =
            bytes == 39 ? std::vector<uint64_t>{0, 1, 2} : std::vector<uint64_t>{0, 2};
        EXPECT_EQ(positions, expected) << pipeline << " " << script.name << " " << bytes;
        if (bytes == 39 && tokens.size() == 3) {
          EXPECT_EQ(tokens[1].text, word.lower) << pipeline << " " << script.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrow::documents::tokenizer
