// The commands on the active session's files: each needs an open session and then works on its
// folder.
#include "commands/active_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "audio/recorder/recorder.h"
#include "audio/tests/fake_audio_host.h"
#include "testing/fixtures.h"

namespace marrowby_lib::commands {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;
using nlohmann::json;

TEST(ActiveSessionCommands, NeedAnActiveSessionAndWriteNothingWithoutOne) {
  TempDir dir;
  state::AppState state;
  EXPECT_EQ(append_event(state, json::object()).error(), "no active session");
  EXPECT_EQ(read_events(state).error(), "no active session");
  EXPECT_EQ(persist_slide_ocr(state, "doc_0", 1, "x").error(), "no active session");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Once a session was open and is closed again, the commands fail the same way.
  state.session->set_active(dir.path());
  state.session->clear();
  EXPECT_EQ(append_event(state, json::object()).error(), "no active session");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ActiveSessionCommands, WorkOnTheActiveSessionsFolder) {
  TempDir dir;
  const fs::path session = dir.path() / "Physics" / "Physics_2025-03-03_090507";
  write_file(session / "session.json",
             R"({"documents":[{"id":"doc_0","pdf_filename":"deck.pdf"}]})");
  state::AppState state;
  state.session->set_active(session);

  ASSERT_TRUE(append_event(state, json::parse(R"({"t":"marker","timestamp_ms":1})")));
  ASSERT_TRUE(append_event(state, json(7)));
  EXPECT_EQ(read_file(session / "events.jsonl"), "{\"t\":\"marker\",\"timestamp_ms\":1}\n7\n");
  auto read = read_events(state);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<json>{json::parse(R"({"t":"marker","timestamp_ms":1})"), 7}));

  ASSERT_TRUE(persist_slide_ocr(state, "doc_0", 2, " two "));
  const json text = json::parse(read_file(session / "deck.pdf.text.json"));
  EXPECT_EQ(text["pages"], json::parse(R"([{"index":2,"text":"two"}])"));
}

// The course folder renamed in the file manager while a take records: the marker being typed goes
// into the moved folder's log, beside the take's own lines; with no take, the log is not sought.
TEST(ActiveSessionCommands, AMarkerDuringATakeFollowsTheMovedFolder) {
  marrowby_lib::testing::TempHome home;
  const fs::path session = home.library_root() / "Algebra" / "S1";
  write_file(session / "events.jsonl", "");
  state::AppState state;
  auto host = std::make_shared<audio::testing::FakeAudioHost>();
  state.audio->set_host(host);
  state.session->set_active(session);
  ASSERT_TRUE(audio::recorder::start_recording(state, false));
  fs::rename(home.library_root() / "Algebra", home.library_root() / "Maths");
  const fs::path moved = home.library_root() / "Maths" / "S1";

  ASSERT_TRUE(append_event(state, json::parse(R"({"t":"marker","timestamp_ms":0})")));
  EXPECT_EQ(state.session->active(), moved);
  auto read = read_events(state);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1]["t"], "marker");
  ASSERT_TRUE(audio::recorder::stop_recording(state));
  EXPECT_EQ(read_events(state).value().back()["t"], "recording_stop");

  // The take is over: a rename now is not followed, and the write says which log it could not open.
  fs::rename(home.library_root() / "Maths", home.library_root() / "Algebra");
  auto lost = append_event(state, json::object());
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().find((moved / "events.jsonl").string()), std::string::npos)
      << lost.error();
}

// The page reading every deck of the library stores each page in the session it belongs to,
// whichever is open; names that could leave the library are refused before anything is written.
TEST(ActiveSessionCommands, SlideTextGoesIntoTheSessionNamed) {
  marrowby_lib::testing::TempHome home;
  const fs::path named = home.library_root() / "Law" / "Law_2025-03-03_090507";
  const fs::path open = home.library_root() / "Physics" / "Physics_2025-03-04_090507";
  for (const fs::path& s : {named, open})
    write_file(s / "session.json", R"({"documents":[{"id":"doc_0","pdf_filename":"scan.pdf"}]})");
  state::AppState state;
  state.session->set_active(open);

  ASSERT_TRUE(persist_slide_ocr_in(state, "Law", "Law_2025-03-03_090507", "doc_0", 3, " page 3 "));
  EXPECT_EQ(json::parse(read_file(named / "scan.pdf.text.json"))["pages"],
            json::parse(R"([{"index":3,"text":"page 3"}])"));
  EXPECT_FALSE(fs::exists(open / "scan.pdf.text.json")) << "not into the open session";
  // Without an open session too.
  state.session->clear();
  ASSERT_TRUE(persist_slide_ocr_in(state, "Law", "Law_2025-03-03_090507", "doc_0", 1, "one"));
  EXPECT_EQ(json::parse(read_file(named / "scan.pdf.text.json"))["pages"].size(), 2u);

  EXPECT_EQ(persist_slide_ocr_in(state, "Law", "missing", "doc_0", 1, "x").error().empty(), false);
  EXPECT_EQ(persist_slide_ocr_in(state, "Law", "Law_2025-03-03_090507", "doc_9", 1, "x").error(),
            "document doc_9 not found in session");
  for (const auto& [course, id] : std::vector<std::pair<std::string, std::string>>{
           {"..", "Law_2025-03-03_090507"}, {"Law", "../Physics"}, {"", "x"}, {"Law", ""}}) {
    EXPECT_FALSE(persist_slide_ocr_in(state, course, id, "doc_0", 1, "x")) << course << "/" << id;
  }
  EXPECT_FALSE(fs::exists(home.library_root() / "Physics" / "scan.pdf.text.json"));
}

}  // namespace
}  // namespace marrowby_lib::commands
