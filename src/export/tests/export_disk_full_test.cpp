// The exports on a disk that is full: a new export fails with the file system's words and keeps
// the earlier export files as they were; once there is room again the same export succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "events/event_log.h"
#include "export/session_export.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace ex = marrowby_lib::session_export;
namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using nlohmann::json;

TEST(ExportDiskFull, ANewExportKeepsTheEarlierOneAsItWas) {
  // Needs a file system small enough to be filled on purpose; the home directory and the session
  // folder are both placed on it.
  marrowby_lib::testing::SmallDisk disk;
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  const marrowby_lib::testing::ScopedEnv home("HOME", disk.path().string());
  const fs::path session = disk.path() / "Marrowby" / "Algebra" / "Algebra_2025-03-04_090000";
  marrowby_lib::testing::write_file(session / "session.json", R"({
  "session_id": "Algebra_2025-03-04_090000", "course": "Algebra", "date": "2025-03-04",
  "created_at": "2025-03-04T09:00:00Z", "audio_file": "audio.wav", "documents": [],
  "uuid": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "name": "Intro"})");
  marrowby_lib::state::AppState state;
  state.session->set_active(session);
  const auto log = [&](const char* line) {
    ASSERT_TRUE(marrowby_lib::events::append_event_line(session, json::parse(line)));
  };
  log(R"({"t":"transcript","text":"groups have an identity","timestamp_ms":1000})");
  // With room on the disk both exports succeed once, which provides the earlier files that the
  // full disk must not damage.
  ASSERT_TRUE(ex::export_json(state));
  ASSERT_TRUE(ex::export_markdown(state));
  const std::string json_before = read_file(session / ex::kExportJsonFile);
  const std::string markdown_before = read_file(session / ex::kExportMarkdownFile);
  // Makes the next export differ from the earlier one. Without this line an overwritten file would
  // have the same bytes as an untouched one, and the comparison below would prove nothing.
  log(R"({"t":"transcript","text":"and every element an inverse","timestamp_ms":2000})");

  disk.fill();
  // Both commands share one signature, so a table of function pointers runs them through the same
  // checks, first on the full disk and then with room again.
  const std::pair<const char*,
                  std::expected<std::string, std::string> (*)(marrowby_lib::state::AppState&)>
      exports[] = {{ex::kExportJsonFile, &ex::export_json},
                   {ex::kExportMarkdownFile, &ex::export_markdown}};
  for (const auto& [file, run] : exports) {
    auto written = run(state);
    ASSERT_FALSE(written.has_value()) << file;
    // Error 28 is ENOSPC on Linux; the text is compared whole, so it must come without a path in
    // front.
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
  }
  EXPECT_EQ(read_file(session / ex::kExportJsonFile), json_before);
  EXPECT_EQ(read_file(session / ex::kExportMarkdownFile), markdown_before);

  disk.free();
  // State and log are the same as in the failed round, so success here shows that the failure left
  // nothing behind that blocks a later export.
  for (const auto& [file, run] : exports) {
    auto written = run(state);
    ASSERT_TRUE(written.has_value()) << written.error();
    // The phrase occurs only in the second log line, so the old file could not pass this check.
    EXPECT_NE(read_file(session / file).find("every element an inverse"), std::string::npos);
  }
}

}  // namespace
