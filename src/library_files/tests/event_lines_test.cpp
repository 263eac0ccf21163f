// The one set of rules by which every reader cuts a log into lines: over a whole text, over an open
// file read through a small buffer, and when only the lines that may hold a word are wanted.
#include "library_files/event_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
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
  auto read = read_event_lines(fd.get(), [&](std::string_view line) { out.emplace_back(line); });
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
  const auto events =
      parse_event_lines("{\"t\":\"a\"}\r\n{\"t\":\"b\"} {\"t\":\"c\"}\n[1,2]\n{\"t\":\n7\n\"s\"");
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
