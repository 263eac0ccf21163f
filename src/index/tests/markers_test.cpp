// The markers as the searches read and match them: the scan that parses only the lines that can
// be markers gives the full read's answer (the log's one line rule: a byte-order mark read past,
// every line parsed, a line that is not UTF-8 or does not parse passed over, the "marker" objects
// kept), and the matching rule the scans share.
#include "index/markers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrow_common/logging.h"
#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {
namespace {

using Json = nlohmann::json;

// The full read, written out plainly: every line of the log parsed alone.
std::vector<Json> full_read_markers(std::string_view log) {
  // Dropped once and only at the very start; the same bytes further in stay part of their line.
  if (log.starts_with("\xEF\xBB\xBF")) log.remove_prefix(3);
  std::vector<Json> out;
  while (!log.empty()) {
    // Without a line feed lf is npos: substr then takes the whole rest and the removal below
    // empties the log, which ends the loop. A final line feed therefore adds no empty last line.
    const size_t lf = log.find('\n');
    std::string_view line = log.substr(0, lf);
    log.remove_prefix(lf == std::string_view::npos ? log.size() : lf + 1);
    // One carriage return at most is taken off, and only at the line's end; one inside the line
    // does not split it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked line by line, so a bad byte costs its own line and not the markers around it.
    if (!marrowby_json::utf8::is_valid_utf8(line)) continue;
    auto event = marrowby_json::parse(line);
    // is_object() has to come first, since value() throws on an array or a string. A missing "t"
    // becomes null and a "t" of another type compares unequal, so neither counts as a marker.
    if (event && event->is_object() && event->value("t", nlohmann::json()) == "marker")
      out.push_back(std::move(*event));
  }
  return out;
}

// Lines that a search for the word alone would judge wrongly: the word inside a text, spelled with
// escapes, nested, in an array, in another case or in broken JSON. None holds a line feed, so they
// can be joined into logs. Tests use the first three by index, and the first must keep "chapter"
// in its note, where one case cuts it.
const char* const kLines[] = {
    R"({"t":"marker","marker":"Exam","note":"chapter 3","slide_page":1,"timestamp_ms":3000})",
    R"({"marker":"Late","t":"marker"})",
    R"({"t":"transcript","text":"the marker pen ran dry","timestamp_ms":10})",
    R"({"t":"transcript","text":"plain words","timestamp_ms":20})",
    R"({"t":"transcript","text":"say \"marker\" and \\u0041"})",
    R"({"t":"\u006darker","marker":"escaped kind"})",
    R"({"\u0074":"marker","note":"escaped key"})",
    R"({"t":"m\u0061rker","note":"one escaped letter"})",
    R"({"t":"Marker","note":"capital"})",
    R"({"t":"markers"})",
    R"({"t":["marker"]})",
    R"({"t":"transcript","x":{"t":"marker"}})",
    R"({"t":"marker","t":"transcript"})",
    R"({"t":"transcript","t":"marker"})",
    R"({"t":"marker","note":"broken")",
    R"({"t":"transcript","text":"\u00e9t\u00e9"})",
    R"({"t":"marker","note":"Stra\u00dfe and ÄÖÜ"})",
    R"("marker")",
    R"(["marker"])",
    "marker",
    "   ",
    "",
    "{\"t\":\"transcript\",\"text\":\"caf\xC3\xA9\"}",
};

struct LogCase {
  const char* name;
  std::string log;
};

TEST(MarkerLines, TheFullReadsAnswerOnLogsMadeToMislead) {
  // 0xC0 can never occur in valid UTF-8, so this line must be passed over although its JSON is
  // otherwise well formed.
  const std::string invalid = "{\"t\":\"transcript\",\"text\":\"\xC0\xAF\"}";
  const std::string marker = kLines[0];
  // Each log is aimed at the line rule: where a line ends, what a bad line does to its neighbours,
  // and where a byte-order mark counts. The last case cuts the note after "cha" and adds a lone
  // lead byte, so the line feed falls where the character's second byte should be.
  const LogCase cases[] = {
      {"empty", ""},
      {"one marker, no line feed", marker},
      {"carriage returns", marker + "\r\n" + kLines[1] + "\r\n" + kLines[2] + "\r"},
      {"a carriage return alone ends no line", marker + "\r" + kLines[1] + "\n"},
      {"blank lines between", "\n\n  \n" + marker + "\n\t\n" + marker + "\n\n"},
      {"invalid UTF-8 before a marker", invalid + "\n" + marker + "\n"},
      {"invalid UTF-8 after a marker", marker + "\n" + invalid + "\n"},
      {"invalid UTF-8 without a marker", std::string(kLines[2]) + "\n" + invalid},
      {"invalid bytes inside a marker line",
       "{\"t\":\"marker\",\"note\":\"\xFF\"}\n" + std::string(kLines[1])},
      {"two candidates on one line", R"({"t":"marker","marker":"marker \u0041"})"},
      {"a word split over two lines", "{\"t\":\"mar\nker\"}\n"},
      {"a byte-order mark before the first marker", "\xEF\xBB\xBF" + marker + "\n" + marker},
      {"a byte-order mark inside the log", marker + "\n\xEF\xBB\xBF" + marker},
      {"a marker cut inside a character, then more",
       marker.substr(0, marker.find("chapter") + 3) + "\xC3\n" + kLines[1] + "\n"},
  };
  for (const LogCase& c : cases) {
    EXPECT_EQ(parse_marker_lines(c.log, "C/s"), full_read_markers(c.log)) << c.name;
  }
  std::string every;
  for (const char* line : kLines) every += std::string(line) + "\n";
  const auto found = parse_marker_lines(every, "C/s");
  EXPECT_EQ(found, full_read_markers(every));
  EXPECT_EQ(found.size(), 7u) << "escaped kinds and keys count; of a kind given twice, one";
}

TEST(MarkerLines, TheFullReadsAnswerOnRandomLogs) {
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 rng(38);
  // A lone "\r" runs two entries together into one line, and " \n" leaves a space after the JSON.
  const char* const endings[] = {"\n", "\r\n", "\n\n", "\r", " \n"};
  for (int round = 0; round < 2000; ++round) {
    std::string log;
    const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int k = 0; k < lines; ++k) {
      log += kLines[rng() % std::size(kLines)];
      log += endings[rng() % std::size(endings)];
    }
    // Puts a byte from 0x80 to 0xFF anywhere in the log, which mostly breaks a character. The
    // empty check also keeps the modulo from dividing by zero.
    if (!log.empty() && rng() % 8 == 0)
      log[rng() % log.size()] = static_cast<char>(0x80 + rng() % 128);
    // The new size is below the old one, so at least one byte goes and the cut may fall inside a
    // line or a character.
    if (!log.empty() && rng() % 4 == 0) log.resize(rng() % log.size());
    // Added last, so the damage above cannot touch it.
    if (rng() % 8 == 0) log.insert(0, "\xEF\xBB\xBF");
    ASSERT_EQ(parse_marker_lines(log, "C/s"), full_read_markers(log)) << log;
  }
}

TEST(TextMatch, TheFoldOfTheWholeString) {
  EXPECT_EQ(fold("ΟΔΟΣ ΣΟΦΟΣ"), "οδοσ σοφοσ") << "capital and final sigma fold alike";
  EXPECT_EQ(fold("İ"), "i\u0307") << "full mapping, not one character for one";
  EXPECT_EQ(fold("Straße ẞ"), "strasse ss");
  EXPECT_EQ(fold("Plain ASCII, 42!"), "plain ascii, 42!");
  // Query and text are both folded, then the query is sought as a substring with its spaces kept:
  // " entropy " needs a space on each side and fails at the end of the text. "istanbul" misses
  // because İ folds to i and a combining dot, which stands before the s. Folding removes no
  // accents, so ö does not match o.
  const struct {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"Entropy", "maximum entropy", true},
      {"ΟΔΟΣ", "Η ΟΔΟΣ", true},
      {"οδος", "Η ΟΔΟΣ", true},
      {"σοφ", "ΣΟΦΟΣ", true},
      {" entropy ", "maximum entropy", false},
      {" entropy ", "maximum entropy rises", true},
      {"", "", true},
      {"istanbul", "İstanbul", false},
      {"flow", "laminar \uFB02ow", true},
      {"strasse", "Straße", true},
      {"schrodinger", "Schrödinger", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextMatcher(c.query).matches(c.text), c.match) << c.query << " in " << c.text;
  }
}

// The lines a scan passes over are told in one line, naming the session and the first of them.
TEST(MarkerLines, TheLinesPassedOverAreToldOnce) {
  kestrow_common::logging::LogCapture log;
  const std::string marker = kLines[0];
  const std::string text = "\xEF\xBB\xBF" + marker + "\n{\"t\":\"marker\",\"note\":\"\xC3\"}\n" +
                           std::string(kLines[2]) + "\n{\"t\":\"marker\"\n" + marker + "\n";
  EXPECT_EQ(parse_marker_lines(text, "Physics/s1").size(), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "events");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text,
            "Physics/s1: skipped line 2 of events.jsonl (not UTF-8), and 1 more line");
  log.clear();
  EXPECT_EQ(parse_marker_lines(marker + "\n", "Physics/s1").size(), 1u);
  EXPECT_TRUE(log.lines().empty()) << "nothing passed over, nothing told";
}

TEST(MarkerRule, TheMarkerAndItsNoteJoinedByOneSpace) {
  // The space is there even when one side is missing: "Exam" without a note gives "exam ", and a
  // note alone gives " late start". Values that are not strings count as empty, so marker 7 with a
  // list as note leaves just " ". The last two cases fail on the kind, which is compared with its
  // case.
  const struct {
    const char* event;
    const char* query;
    bool match;
  } cases[] = {
      {R"({"t":"marker","marker":"Exam","note":"chapter 3"})", "exam chap", true},
      {R"({"t":"marker","marker":"Exam","note":"chapter 3"})", "EXAM CHAPTER 3", true},
      {R"({"t":"marker","marker":"Exam","note":"chapter 3"})", "examchapter", false},
      {R"({"t":"marker","marker":"Exam"})", "exam ", true},
      {R"({"t":"marker","note":"late start"})", " late", true},
      {R"({"t":"marker","marker":7,"note":["x"]})", " ", true},
      {R"({"t":"marker","marker":7,"note":["x"]})", "7", false},
      {R"({"t":"marker"})", "", true},
      {R"({"t":"note","marker":"Exam"})", "exam", false},
      {R"({"t":"Marker","marker":"Exam"})", "exam", false},
  };
  for (const auto& c : cases) {
    const Json event = Json::parse(c.event);
    EXPECT_EQ(matching_marker(event, TextMatcher(c.query)).has_value(), c.match)
        << c.query << " in " << c.event;
  }
  // The label and note come back as written; folding is only for matching.
  const auto marker = marker_of(Json::parse(R"({"t":"marker","marker":"Exam","note":"ch 3"})"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->label, "Exam");
  EXPECT_EQ(marker->note, "ch 3");
}

}  // namespace
}  // namespace marrowby_lib::index
