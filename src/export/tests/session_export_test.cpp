/*
 * Checks the exports from the outside, by running the export functions on real files in temporary
 * folders and reading back what they wrote. The fixture writes a session record and makes its
 * folder the active session; a test then adds log lines, through the event log's own append
 * function or, where a line must be malformed, by writing events.jsonl directly. Results are
 * compared with golden files, with literal Markdown or with parsed JSON. The last test plants
 * symbolic links and compares a snapshot of the folder they point to before and after.
 */
#include "export/session_export.h"

#include <gtest/gtest.h>

#include <limits>

#include "events/event_log.h"
#include "testing/fixtures.h"

namespace {

namespace ex = marrowby_lib::session_export;
namespace fs = std::filesystem;
using marrowby_lib::state::AppState;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::ScopedTimeZone;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;
using nlohmann::json;

// MB_TEST_DIR must be defined by the build as a string holding the test directory.
const fs::path kGolden = fs::path(MB_TEST_DIR) / "golden";

// session.json in the program's own key order, plus a key the record does not know.
constexpr const char* kSessionJson = R"({
  "session_id": "Algebra_2025-03-04_090000",
  "course": "Algebra",
  "date": "2025-03-04",
  "created_at": "2025-03-04T09:00:00Z",
  "audio_file": "audio.wav",
  "documents": [
    {
      "id": "doc_0",
      "title": "Week 1",
      "original_filename": "Week 1.pdf",
      "pdf_filename": "Week 1.pdf",
      "kind": "pdf",
      "viewable": true,
      "error": null
    }
  ],
  "uuid": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
  "name": "Intro",
  "legacy": "dropped"
})";

class ExportTest : public ::testing::Test {
 protected:
  // Writes the record but no events.jsonl, so a test that logs nothing exports a session without a
  // log.
  ExportTest() {
    write_file(dir.path() / "session.json", kSessionJson);
    state.session->set_active(dir.path());
  }
  // The literal is parsed first, so it must be valid JSON. A failed ASSERT leaves only this
  // helper, and the test itself goes on.
  void log(const char* line) {
    ASSERT_TRUE(marrowby_lib::events::append_event_line(dir.path(), json::parse(line)));
  }
  // Exports, checks the title line and returns what follows it, so tests can spell out the body
  // alone. It uses EXPECT because ASSERT would need a void function.
  std::string markdown_body() {
    auto path = ex::export_markdown(state);
    EXPECT_TRUE(path) << path.error();
    const std::string text = read_file(dir.path() / "export.md");
    const std::string heading = "# Algebra \u2014 2025-03-04\n\n";
    EXPECT_EQ(text.substr(0, heading.size()), heading);
    return text.substr(heading.size());
  }

  // Declared first, so the time zone is in force before the folder and the state are made and is
  // restored only after they are gone.
  ScopedTimeZone utc{"UTC"};
  TempDir dir;
  AppState state;
};

TEST_F(ExportTest, WorkedExampleMatchesTheGoldenFiles) {
  log(R"({"timestamp_ms":0,"t":"recording_start","sample_rate":48000,"channels":1,"sample_format":"F32"})");
  log(R"({"timestamp_ms":5000,"t":"slide_change","slide_page":1})");
  // The blanks around the text are there on purpose: the Markdown trims them, the JSON keeps them.
  log(R"({"timestamp_ms":6000,"t":"transcript","text":"  Hello.  ","end_ms":6800,"source":"whisper"})");
  // No label and no note, so the golden Markdown has to show the pin and an empty note.
  log(R"({"timestamp_ms":7000,"t":"marker"})");
  log(R"({"timestamp_ms":62000,"t":"recording_stop"})");

  auto md = ex::export_markdown(state);
  ASSERT_TRUE(md) << md.error();
  EXPECT_EQ(*md, (dir.path() / "export.md").string());
  EXPECT_EQ(read_file(dir.path() / "export.md"), read_file(kGolden / "worked_example.md"));

  auto js = ex::export_json(state);
  ASSERT_TRUE(js) << js.error();
  EXPECT_EQ(*js, (dir.path() / "export.json").string());
  EXPECT_EQ(read_file(dir.path() / "export.json"), read_file(kGolden / "worked_example.json"));

  // Exporting again with nothing changed gives the same bytes; the inputs are left as they were.
  const std::string log_before = read_file(dir.path() / "events.jsonl");
  // The files exist by now, so this round covers replacing an export, where the first one covered
  // creating it.
  ASSERT_TRUE(ex::export_json(state));
  ASSERT_TRUE(ex::export_markdown(state));
  EXPECT_EQ(read_file(dir.path() / "export.json"), read_file(kGolden / "worked_example.json"));
  EXPECT_EQ(read_file(dir.path() / "export.md"), read_file(kGolden / "worked_example.md"));
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), log_before);
  // Even the "legacy" key, which the record does not know, must still be in session.json; an
  // export that wrote the parsed record back would lose it.
  EXPECT_EQ(read_file(dir.path() / "session.json"), kSessionJson);
}

TEST_F(ExportTest, SessionWithoutALog) {
  ASSERT_TRUE(ex::export_json(state));
  const json doc = json::parse(read_file(dir.path() / "export.json"));
  EXPECT_EQ(doc["events"], json::array());
  // Searching the raw text checks the layout too: the empty array stays on one line and another
  // member follows it.
  EXPECT_NE(read_file(dir.path() / "export.json").find("\"events\": [],"), std::string::npos);
  EXPECT_EQ(markdown_body(), "");
}

TEST_F(ExportTest, OtherValuesGoIntoTheJsonExportOnly) {
  // Written directly because "not json" could not pass through log(). The other three lines are
  // valid JSON, though only the last is an object.
  write_file(dir.path() / "events.jsonl",
             "7\n[1,{\"b\":1,\"a\":2}]\nnot json\n{\"t\":\"audio_import\",\"timestamp_ms\":0}\n");
  ASSERT_TRUE(ex::export_json(state));
  const json doc = json::parse(read_file(dir.path() / "export.json"));
  // The number and the array are kept as they are, and only the line that does not parse is gone.
  EXPECT_EQ(doc["events"],
            json::parse(R"([7,[1,{"a":2,"b":1}],{"t":"audio_import","timestamp_ms":0}])"));
  // Neither 7 nor the array has a "t", and an audio_import has no entry of its own in the
  // Markdown, so nothing follows the title.
  EXPECT_EQ(markdown_body(), "");
}

TEST_F(ExportTest, MarkdownEntriesCoercionsAndOrder) {
  log(R"({"t":"transcript","timestamp_ms":9000,"text":"same time, first"})");
  log(R"({"t":"marker","timestamp_ms":9000,"marker":"Exam","note":"chapter 4"})");
  // Neither -5 nor the 1.5 on the next line is a whole number from 0 up, so both starts are shown
  // at 0:00. They still begin takes 1 and 2.
  log(R"({"t":"recording_start","timestamp_ms":-5})");
  log(R"({"t":"recording_start","timestamp_ms":1.5})");
  log(R"({"t":"slide_change","timestamp_ms":3725000,"slide_page":-2})");
  // The string "3" is not converted and the 2.5 below is not rounded; both become slide 0, while
  // the integer -2 above is printed as it is.
  log(R"({"t":"slide_change","timestamp_ms":3725001,"slide_page":"3"})");
  log(R"({"t":"slide_change","timestamp_ms":3725002,"slide_page":2.5})");
  // Begins take 3. Its entries sort to 999, 61000 and 3725003 ms, so this start is printed last.
  // No slide comes before it within the take, so it still gets the "Pre-slide" heading.
  log(R"({"t":"recording_start","timestamp_ms":3725003})");
  log(R"({"t":"transcript","timestamp_ms":999,"text":""})");
  log(R"({"t":"transcript","timestamp_ms":999,"text":5})");  // not text: no entry
  // Neither a number nor null counts as text, so the label becomes the pin and the note stays
  // empty.
  log(R"({"t":"marker","timestamp_ms":61000,"marker":7,"note":null})");
  // An unknown kind here, a "t" that is not a string and a missing "t" on the next two lines: none
  // of them gives an entry.
  log(R"({"t":"recording_pause","timestamp_ms":1})");
  log(R"({"t":7,"timestamp_ms":1})");
  log(R"({"timestamp_ms":1})");
  // Each recording start begins a take of its own, with its own time line: what the log holds
  // before the first start belongs to the first take.
  EXPECT_EQ(markdown_body(),
            "\n## Take 1\n\n"
            "\n## Pre-slide\n_0:00_ \u2014 recording started\n\n"
            "> same time, first\n\n"
            "- Exam _0:09_ **Note:** chapter 4\n"  // log order decides between equal times
            "\n## Take 2\n\n"
            "\n## Pre-slide\n_0:00_ \u2014 recording started\n\n"
            "\n## Slide -2\n_62:05_ \u2014 slide change\n\n"
            "\n## Slide 0\n_62:05_ \u2014 slide change\n\n"
            "\n## Slide 0\n_62:05_ \u2014 slide change\n\n"
            "\n## Take 3\n\n"
            "> \n\n"
            "- \U0001F4CD _1:01_ **Note:** \n"
            "\n## Pre-slide\n_62:05_ \u2014 recording started\n\n");
}

// A take transcribed after a later one was made: its lines are in its own section, and only the
// last transcription of each take is exported, in the Markdown and in the JSON.
TEST_F(ExportTest, TakesKeepTheirOwnLinesAndASecondTranscriptionReplacesTheFirst) {
  log(R"({"t":"recording_start","timestamp_ms":0})");
  log(R"({"t":"marker","timestamp_ms":2000,"marker":"!","note":"first take"})");
  log(R"({"t":"recording_stop","timestamp_ms":4000})");
  // An import begins a take just as a recording start does, and its source goes into the heading
  // of take 2.
  log(R"({"t":"audio_import","timestamp_ms":0,"source":"talk.mp3","duration_ms":9000,"archived_previous":"audio_20250304_090000.wav"})");
  log(R"({"t":"transcript","timestamp_ms":1000,"text":"talk, once","run":1,"take":2})");
  // Logged after take 2 began, yet it belongs to take 1: the "take" member decides, not the place
  // in the log. At 500 ms it sorts between the start at 0 and the marker at 2000.
  log(R"({"t":"transcript","timestamp_ms":500,"text":"first take words","run":2,"take":1})");
  // Run 3 replaces run 1 because both transcribe take 2. Run 2 stays, being the only transcription
  // of take 1.
  log(R"({"t":"transcript","timestamp_ms":1000,"text":"talk, again","run":3,"take":2})");
  EXPECT_EQ(markdown_body(),
            "\n## Take 1\n\n"
            "\n## Pre-slide\n_0:00_ \u2014 recording started\n\n"
            "> first take words\n\n"
            "- ! _0:02_ **Note:** first take\n"
            "\n_0:04_ \u2014 recording stopped\n"
            "\n## Take 2 (imported talk.mp3)\n\n"
            "> talk, again\n\n");

  ASSERT_TRUE(ex::export_json(state));
  const json doc = json::parse(read_file(dir.path() / "export.json"));
  std::vector<std::string> said;
  for (const json& e : doc["events"])
    if (e["t"] == "transcript") said.push_back(e["text"]);
  // The JSON keeps log order, and the surviving line of take 1 was logged before that of take 2.
  EXPECT_EQ(said, (std::vector<std::string>{"first take words", "talk, again"}));
}

// The cases sit on the edges: 59999 ms rounds down to 0:59, 62 minutes do not roll over into
// hours, and the largest 64-bit value passes through without overflow.
TEST(AudioTime, MinutesAndTwoDigitSeconds) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0:00"}, Case{999, "0:00"}, Case{59999, "0:59"}, Case{61000, "1:01"},
        Case{3725000, "62:05"}, Case{std::numeric_limits<uint64_t>::max(), "307445734561825:51"}}) {
    EXPECT_EQ(ex::format_audio_time(c.ms), c.text) << c.ms;
  }
}

TEST_F(ExportTest, Failures) {
  // A new state has no active session, so both commands must stop before they touch a file.
  AppState none;
  EXPECT_EQ(ex::export_json(none).error(), "no active session");
  EXPECT_EQ(ex::export_markdown(none).error(), "no active session");

  fs::remove(dir.path() / "session.json");
  // The log is missing as well, but that counts as an empty list, so this message is about the
  // record.
  EXPECT_EQ(ex::export_json(state).error(), "No such file or directory (os error 2)");

  write_file(dir.path() / "session.json", R"({"session_id":"x","course":"Algebra"})");
  // Column 37 is the closing brace of the record written above, where the parser can first tell
  // that "date" is missing.
  EXPECT_EQ(ex::export_markdown(state).error(), "missing field `date` at line 1 column 37");

  // A log line that is not UTF-8 breaks nothing: the record's message stays.
  write_file(dir.path() / "events.jsonl", "{\"t\":\"\xfe\"}\n");
  // The log is read before the record, so an error over the bad byte would have shown up here in
  // place of the record's message.
  EXPECT_EQ(ex::export_json(state).error(), "missing field `date` at line 1 column 37");
  EXPECT_FALSE(fs::exists(dir.path() / "export.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "export.md"));
}

// One line with a byte that is not UTF-8 is skipped, as a line that does not parse is; the notes
// around it are exported by both forms.
TEST_F(ExportTest, ALogLineThatIsNotUtf8IsSkippedByBothExports) {
  // A byte-order mark (an editor's) before the first line is read past: the first event stays.
  write_file(dir.path() / "events.jsonl",
             "\xEF\xBB\xBF{\"t\":\"transcript\",\"text\":\"first point\",\"timestamp_ms\":1000}\n"
             "{\"t\":\"transcript\",\"text\":\"bad \xfe byte\",\"timestamp_ms\":2000}\n"
             "{\"t\":\"transcript\",\"text\":\"second point\",\"timestamp_ms\":3000}\n");
  auto exported = ex::export_json(state);
  ASSERT_TRUE(exported) << exported.error();
  const std::string json_text = read_file(dir.path() / "export.json");
  const std::string md = markdown_body();
  for (const std::string& text : {json_text, md}) {
    EXPECT_NE(text.find("first point"), std::string::npos) << text;
    EXPECT_NE(text.find("second point"), std::string::npos) << text;
    // "bad " stands before the faulty byte, so the search would also find a line that was kept
    // with that byte replaced or cut off.
    EXPECT_EQ(text.find("bad "), std::string::npos) << text;
  }
}

// Links planted in the library: export files that are links are refused, never written through,
// and a session folder reached through a link (itself or its course) is neither read nor written.
TEST(ExportLinks, NothingOutsideTheLibraryChanges) {
  marrowby_lib::testing::TempHome home;
  TempDir outside;
  write_file(outside.path() / "export.md", "outside");
  write_file(outside.path() / "export.json", "outside");
  // Valid records are placed behind the links, so a link that was followed would lead to a working
  // session. The refusals below can then not be put down to a missing record.
  write_file(outside.path() / "session.json", kSessionJson);
  write_file(outside.path() / "s" / "session.json", kSessionJson);
  const fs::path root = home.library_root();
  const fs::path real = root / "Algebra" / "real";
  write_file(real / "session.json", kSessionJson);
  fs::create_symlink(outside.path() / "export.md", real / "export.md");
  fs::create_symlink(outside.path() / "export.json", real / "export.json");
  fs::create_directory_symlink(outside.path(), root / "Algebra" / "linked");
  fs::create_directory_symlink(outside.path(), root / "Linked");
  // Taken once the links are in place and before the first export, so any difference at the end
  // comes from the exports.
  const auto before = marrowby_lib::testing::snapshot(outside.path());

  AppState state;
  // This session folder is real and only its two export files are links, so reading succeeds and
  // the write is what gets refused.
  state.session->set_active(real);
  EXPECT_EQ(ex::export_markdown(state).error(),
            (real / "export.md").string() + ": symbolic link not followed");
  EXPECT_EQ(ex::export_json(state).error(),
            (real / "export.json").string() + ": symbolic link not followed");
  // In the first path the session folder itself is the link; in the second "s" is a real folder,
  // reached through a course folder that is a link.
  for (const fs::path& linked : {root / "Algebra" / "linked", root / "Linked" / "s"}) {
    state.session->set_active(linked);
    for (auto* run : {&ex::export_markdown, &ex::export_json}) {
      auto r = (*run)(state);
      ASSERT_FALSE(r.has_value()) << linked;
      EXPECT_TRUE(r.error().ends_with(": symbolic link not followed")) << r.error();
    }
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);
}

}  // namespace
