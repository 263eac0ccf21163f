// The one rule by which every reader cuts a log into lines and keeps them: over a whole text, over
// an open file read through a small buffer, and when only the lines that may hold a word are
// wanted; and the one line that tells what was passed over.
#include "library_files/event_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "kestrow_common/logging.h"
#include "testing/fixtures.h"

namespace marrowby_lib::library_files {
namespace {

using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;
using nlohmann::json;

std::vector<std::string> all_lines(std::string_view text) {
  std::vector<std::string> out;
  EventLines lines(text);
  while (auto line = lines.next()) out.emplace_back(*line);
  return out;
}

// The lines an open file hands over, or its error after "error: ".
std::vector<std::string> file_lines(const std::filesystem::path& file) {
  marrowby_lib::common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << file;
  std::vector<std::string> out;
  auto read = read_event_lines(fd.get(), "C/s", [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  if (!read) out.push_back("error: " + read.error());
  return out;
}

using Lines = std::vector<std::string>;

TEST(EventLines, CutAtLineFeedsWithoutBlankLines) {
  const struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a\r"}},                  // a carriage return ends a line only before a line feed
      {"a\rb\n", {"a\rb"}},              // and is kept inside one
      {"a\r\r\n", {"a\r"}},              // only one is dropped
      {"\n\n \n\t\r\n\r\n", {}},         // JSON's white space
      {"\xC2\xA0\n\xE3\x80\x80\n", {}},  // no-break and ideographic space: Unicode's
      {" a \n", {" a "}},                // a line is handed over as it stands
      {"a\n\nb", {"a", "b"}},
      {"\xEF\xBB\xBF{}\n{}", {"{}", "{}"}},  // a byte-order mark at the start is read past
      {"\xEF\xBB\xBF\n", {}},
      {"{}\n\xEF\xBB\xBF{}", {"{}", "\xEF\xBB\xBF{}"}},  // only there
      {"a\nb\xC3\nc\n\xFF", {"a", "c"}},  // a line that is not UTF-8 hides only itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(all_lines(c.text), c.lines);
    TempDir dir;
    write_file(dir.path() / "events.jsonl", c.text);
    EXPECT_EQ(file_lines(dir.path() / "events.jsonl"), c.lines);
  }
}

TEST(EventLines, ParseSkipsWhatIsNotOneJsonValue) {
  const auto events = parse_event_lines(
      "{\"t\":\"a\"}\r\n{\"t\":\"b\"} {\"t\":\"c\"}\n[1,2]\n{\"t\":\n7\n\"s\"", "C/s");
  EXPECT_EQ(events, (std::vector<json>{json::parse(R"({"t":"a"})"), json::array({1, 2}), 7, "s"}));
}

// Lines longer than the read buffer, and line feeds and CR LF pairs on its edges, read from a file
// as from the whole text.
TEST(ReadEventLines, AFileReadsAsItsWholeText) {
  std::mt19937 random(41);
  std::string text;
  for (size_t length : {1, 8190, 8191, 8192, 8193, 20000, 0, 3, 16384, 5}) {
    text.append(length, static_cast<char>('a' + random() % 26));
    text += random() % 2 == 0 ? "\n" : "\r\n";
  }
  text += "last";
  TempDir dir;
  write_file(dir.path() / "events.jsonl", text);
  const Lines lines = all_lines(text);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(file_lines(dir.path() / "events.jsonl"), lines);

  // Every split of a CR LF pair over the buffer's edge.
  for (size_t before : {8190, 8191, 8192}) {
    const std::string edge = std::string(before, 'x') + "\r\nnext\r\n";
    write_file(dir.path() / "events.jsonl", edge);
    EXPECT_EQ(file_lines(dir.path() / "events.jsonl"), (Lines{std::string(before, 'x'), "next"}));
  }
}

// Each reading tells what it passed over in one line, naming the session and the first line
// passed over by its number among all the log's lines, blank ones and a first line after its
// byte-order mark included; a reading that passed over nothing tells nothing.
TEST(EventLines, WhatIsPassedOverIsToldInOneLine) {
  const std::string log =
      "\xEF\xBB\xBF{\"t\":\"a\"}\n\n{\"t\":\"note\",\"text\":\"caf\xC3\"}\n{\"t\":\n{\"t\":\"b\"}"
      "\r\n"
      "{\"t\":\"note\",\"text\":\"\xFF\"}";
  const std::string told =
      "Physics/Physics_1: skipped line 3 of events.jsonl (not UTF-8), and 2 more lines";
  const auto told_lines = [](const kestrow_common::logging::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.target, "events");
      EXPECT_EQ(line.level, spdlog::level::warn);
      out.push_back(line.text);
    }
    return out;
  };
  {
    kestrow_common::logging::LogCapture capture;
    EXPECT_EQ(parse_event_lines(log, "Physics/Physics_1"),
              (std::vector<json>{json{{"t", "a"}}, json{{"t", "b"}}}));
    EXPECT_EQ(told_lines(capture), Lines{told});
  }
  {
    kestrow_common::logging::LogCapture capture;
    TempDir dir;
    write_file(dir.path() / "events.jsonl", log);
    marrowby_lib::common::UniqueFd fd(::open((dir.path() / "events.jsonl").c_str(), O_RDONLY));
    Lines kept;
    ASSERT_TRUE(read_event_lines(fd.get(), "Physics/Physics_1", [&](std::string_view line) {
      if (line.starts_with("{\"t\":") && line.ends_with("}")) {
        kept.emplace_back(line);
        return true;
      }
      return false;  // did not parse
    }));
    EXPECT_EQ(kept, (Lines{"{\"t\":\"a\"}", "{\"t\":\"b\"}"}));
    EXPECT_EQ(told_lines(capture), Lines{told});
  }
  {
    // The lines that may hold a word: only those looked at are told.
    kestrow_common::logging::LogCapture capture;
    {
      SkippedLines skipped("Physics/Physics_1");
      EventLines lines(log, &skipped);
      Lines found;
      while (auto line = lines.next_that_may_hold("note")) found.emplace_back(*line);
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(skipped.count(), 2u);
    }
    EXPECT_EQ(told_lines(capture),
              Lines{"Physics/Physics_1: skipped line 3 of events.jsonl (not UTF-8), and 1 more "
                    "line"});
  }
  {
    kestrow_common::logging::LogCapture capture;
    EXPECT_EQ(parse_event_lines("{}\n\n{}\n", "Physics/Physics_1").size(), 2u);
    EXPECT_TRUE(capture.lines().empty());
  }
  EXPECT_EQ(session_label("Phys\xFFics", "s1"), "Phys\uFFFDics/s1");
  EXPECT_EQ(session_label(std::filesystem::path("/home/u/Marrowby/Physics/s1/")), "Physics/s1");
}

TEST(ReadEventLines, PassesOverLinesThatAreNotUtf8AndStopsAtAReadError) {
  TempDir dir;
  write_file(dir.path() / "events.jsonl", "one\n\ntwo\nth\xffree\nfour\n");
  EXPECT_EQ(file_lines(dir.path() / "events.jsonl"), (Lines{"one", "two", "four"}));
  write_file(dir.path() / "events.jsonl", "one\n\xC3");  // cut inside a character at the end
  EXPECT_EQ(file_lines(dir.path() / "events.jsonl"), (Lines{"one"}));
  // A bad line that runs over the buffer's edge, between two good ones.
  write_file(dir.path() / "events.jsonl",
             "one\n" + std::string(9000, 'x') + "\xff\n" + std::string(9000, 'y') + "\nlast");
  EXPECT_EQ(file_lines(dir.path() / "events.jsonl"),
            (Lines{"one", std::string(9000, 'y'), "last"}));
  // Reading a folder fails as the system says.
  EXPECT_EQ(file_lines(dir.path()), (Lines{"error: Is a directory (os error 21)"}));
}

// A line longer than the reader's limit is passed over and told, at every place against the
// buffer's edges, and every other line is kept: against a plain model that cuts the whole text at
// its line feeds and blanks each line of more bytes than the limit (a carriage return counted).
TEST(ReadEventLines, PassesOverLinesLongerThanTheLimitAndKeepsTheOthers) {
  TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  const auto read_with = [&](size_t max_line) {
    marrowby_lib::common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Lines out;
    EXPECT_TRUE(read_event_lines(
        fd.get(), "C/s",
        [&](std::string_view line) {
          out.emplace_back(line);
          return true;
        },
        max_line));
    return out;
  };
  const auto model = [](const std::string& text, size_t max_line) {
    std::string kept;
    size_t start = 0;
    for (;;) {
      const size_t lf = text.find('\n', start);
      const std::string line = text.substr(start, lf == std::string::npos ? lf : lf - start);
      kept += line.size() > max_line ? std::string() : line;
      if (lf == std::string::npos) break;
      kept += '\n';
      start = lf + 1;
    }
    return all_lines(kept);
  };
  std::mt19937 random(11);
  kestrow_common::logging::LogCapture quiet;  // what is passed over is told: checked at the end
  for (size_t max_line : {size_t{0}, size_t{1}, size_t{100}, size_t{8191}, size_t{8192},
                          size_t{20000}}) {
    for (int round = 0; round < 40; ++round) {
      std::string text;
      const int count = 1 + static_cast<int>(random() % 6);
      for (int k = 0; k < count; ++k) {
        // Lengths around the limit and the buffer's size, and far past both.
        const size_t lengths[] = {max_line, max_line + 1, max_line == 0 ? 0 : max_line - 1,
                                  8191, 8193, 30000, random() % 50};
        const size_t length = lengths[random() % std::size(lengths)];
        std::string line(length, static_cast<char>('a' + k));
        if (length > 0 && random() % 4 == 0) line.back() = '\r';
        text += line;
        if (k + 1 < count || random() % 2 == 0) text += "\n";
      }
      write_file(path, text);
      ASSERT_EQ(read_with(max_line), model(text, max_line))
          << "limit " << max_line << ", round " << round;
    }
  }
  // What is passed over is told with the others, by its line's number.
  write_file(path, "one\n" + std::string(40000, 'x') + "\nthree\n" + std::string(101, 'y'));
  quiet.clear();
  EXPECT_EQ(read_with(100), (Lines{"one", "three"}));
  ASSERT_EQ(quiet.lines().size(), 1u);
  EXPECT_EQ(quiet.lines()[0].text,
            "C/s: skipped line 2 of events.jsonl (too long), and 1 more line");
}

// The lines that may hold a word are all lines holding it between quotes or an escape, and no
// others, in order, however the text is laid out.
TEST(EventLines, LinesThatMayHoldAWordAreExactlyThoseThatCan) {
  const std::vector<std::string> pieces = {R"({"t":"note","x":1})",
                                           R"({"t":"notes"})",
                                           R"({"t":"Note"})",
                                           R"({"t":"n\u006fte"})",
                                           R"({"note":"v"})",
                                           "note",
                                           R"("note")",
                                           "   ",
                                           R"({"t":"transcript"})",
                                           R"(\note)",
                                           R"({"t":"no te"})",
                                           "",
                                           R"({"a":"x","t":"note"})"};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) {
      text += std::string(random() % 20, ' ') + pieces[random() % pieces.size()];
      if (k + 1 < count || random() % 2 == 0) text += random() % 3 == 0 ? "\r\n" : "\n";
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    Lines expected;
    for (const std::string& line : all_lines(text)) {
      if (line.find("\"note\"") != std::string::npos || line.find("\\u") != std::string::npos)
        expected.push_back(line);
    }
    Lines found;
    EventLines lines(text);
    while (auto line = lines.next_that_may_hold("note")) found.emplace_back(*line);
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace marrowby_lib::library_files
