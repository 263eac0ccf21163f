// The take of every line of a log and the transcript lines a later transcription replaced.
#include "library_files/transcript_takes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace lf = marrowby_lib::library_files;
using nlohmann::json;

// A line that is not valid JSON throws here and so fails the test, rather than reaching the code
// under test.
std::vector<json> parse(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) out.push_back(json::parse(l));
  return out;
}

// One log and its expected answer: take and replaced run parallel to log, one element for each
// line, while takes is the number of takes in the whole log.
struct Case {
  const char* what;
  std::vector<std::string> log;
  uint64_t takes;
  std::vector<uint64_t> take;
  std::vector<bool> replaced;
};

TEST(TranscriptTakes, EveryLineInItsTakeAndOnlyTheLastTranscriptionOfATakeCurrent) {
  const std::string start = R"({"t":"recording_start","timestamp_ms":0})";
  const std::string import = R"({"t":"audio_import","timestamp_ms":0,"source":"a.mp3"})";
  const std::string marker = R"({"t":"marker","timestamp_ms":5})";
  // The extra members go in after the closing quote of the text, so they must bring their own
  // leading comma.
  const auto line = [](const char* text, const char* extra = "") {
    return std::string(R"({"t":"transcript","timestamp_ms":0,"text":")") + text + "\"" + extra +
           "}";
  };
  // Worked case, the second transcription: the last transcript line of take 1 has run 3, so the
  // line with run 1 is replaced. Run 2 stays, being the last in take 2; runs are compared within a
  // take. In the last case, take 9 of a log with two falls back to the take the line stands in.
  const std::vector<Case> cases = {
      {"an empty log has one take", {}, 1, {}, {}},
      {"lines before the first start belong to the first take",
       {marker, start, line("a")},
       1,
       {1, 1, 1},
       {false, false, false}},
      {"a log from before takes were named: lines in the take they stand in, both runs current",
       {start, line("a"), line("a"), start, marker, line("b")},
       2,
       {1, 1, 1, 2, 2, 2},
       {false, false, false, false, false, false}},
      {"an earlier take transcribed after a later one was made",
       {start, start, import, line("x", R"(,"take":1,"run":1)"), line("y", R"(,"take":3,"run":2)")},
       3,
       {1, 2, 3, 1, 3},
       {false, false, false, false, false}},
      {"a second transcription of a take replaces the first, not the other take's",
       {start, line("a", R"(,"take":1,"run":1)"), start, line("b", R"(,"take":2,"run":2)"),
        line("a2", R"(,"take":1,"run":3)")},
       2,
       {1, 1, 2, 2, 1},
       {false, true, false, false, false}},
      {"a numbered transcription replaces the unnumbered lines of its take",
       {start, line("old"), line("old again"), line("new", R"(,"take":1,"run":1)")},
       1,
       {1, 1, 1, 1},
       {false, true, true, false}},
      {"a take number outside the log counts as not given",
       {start, line("a", R"(,"take":0,"run":1)"), start, line("b", R"(,"take":9,"run":2)")},
       2,
       {1, 1, 2, 2},
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const lf::LogTakes got = lf::log_takes(parse(c.log));
    EXPECT_EQ(got.count, c.takes);
    EXPECT_EQ(got.take, c.take);
    EXPECT_EQ(got.replaced, c.replaced);
  }
}

TEST(TranscriptTakes, CurrentLinesDropOnlyReplacedOnesAndRunsAreNumberedOnward) {
  // The final line is valid JSON but no object; it has no kind, so it must pass through untouched.
  const std::vector<json> log = parse({
      R"({"t":"recording_start","timestamp_ms":0})",
      R"({"run":4,"t":"transcript","take":1,"text":"first","timestamp_ms":0})",
      R"({"t":"marker","timestamp_ms":3})",
      R"({"run":7,"t":"transcript","take":1,"text":"second","timestamp_ms":0})",
      R"(7)",
  });
  // The line with run 4 drops out because run 7 follows in the same take, which moves the marker
  // from index 2 to 1.
  const std::vector<json> current = lf::current_lines(log);
  ASSERT_EQ(current.size(), 4u);
  EXPECT_EQ(current[1]["t"], "marker");
  EXPECT_EQ(current[2]["text"], "second");
  EXPECT_EQ(current[3], json(7));
  // The highest run is 7, so the next is 8. A log whose transcript lines carry no run starts at 1.
  EXPECT_EQ(lf::next_run(log), 8u);
  EXPECT_EQ(lf::next_run(parse({R"({"t":"transcript","text":"x","timestamp_ms":0})"})), 1u);
}

}  // namespace
