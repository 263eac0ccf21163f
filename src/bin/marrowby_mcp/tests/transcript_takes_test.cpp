// A take transcribed twice, and an earlier take transcribed after a later one was made, as the
// assistant's tools read them: the session's events and the scans count one set of lines.
#include <gtest/gtest.h>

#include "mcp/reading_tools.h"
#include "mcp/search_tools.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using nlohmann::json;
using testing::Library;

// Seven lines with two recording starts. The first transcript names no take or run but lies
// between the starts, so it belongs to take 1 and run 2 replaces it. Run 3 replaces run 1 for take
// 2 with the same words, so a line counted twice shows up as a repeated text.
constexpr const char* kLog =
    R"({"t":"recording_start","timestamp_ms":0})"
    "\n"
    R"({"end_ms":900,"source":"whisper","t":"transcript","text":"entropy of the first take","timestamp_ms":0})"
    "\n"
    R"({"t":"recording_start","timestamp_ms":0})"
    "\n"
    R"({"end_ms":900,"run":1,"source":"whisper","t":"transcript","take":2,"text":"entropy rises","timestamp_ms":0})"
    "\n"
    R"({"t":"marker","marker":"!","note":"n","timestamp_ms":500})"
    "\n"
    R"({"end_ms":900,"run":2,"source":"whisper","t":"transcript","take":1,"text":"entropy of take one, again","timestamp_ms":0})"
    "\n"
    R"({"end_ms":900,"run":3,"source":"whisper","t":"transcript","take":2,"text":"entropy rises","timestamp_ms":0})"
    "\n";

// With no kind every item counts, which suits search hits; an item without "text" gives "?", so it
// shows in a failed comparison instead of vanishing.
std::vector<std::string> texts_of(const json& items, const char* kind = nullptr) {
  std::vector<std::string> out;
  for (const json& e : items)
    if (kind == nullptr || e.value("t", "") == kind) out.push_back(e.value("text", "?"));
  return out;
}

TEST(TranscriptTakes, EveryToolCountsTheLastTranscriptionOfEachTakeOnce) {
  Library lib;
  auto folder = lib.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  lib.file(folder / "events.jsonl", kLog);

  auto session = get_session_text(json{{"course", "Physics"}, {"session_id", "s1"}});
  ASSERT_TRUE(session) << testing::err(session);
  // Held by value: the parsed document is a temporary, and a reference into it would dangle.
  const json events = json::parse(*session)["events"];
  // Seven lines less the two replaced transcripts: two starts, the marker and two transcripts.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(texts_of(events, "transcript"),
            (std::vector<std::string>{"entropy of take one, again", "entropy rises"}));

  // Both search functions share one signature, so the same query runs through each. Four logged
  // lines contain "entropy", but only the two that stand may be hit.
  for (auto tool : {&search_transcripts_text, &search_sessions_text}) {
    auto hits = tool(json{{"query", "entropy"}, {"course", "Physics"}},
                     marrowby_mcp::testing::test_index_search());
    ASSERT_TRUE(hits) << testing::err(hits);
    EXPECT_EQ(texts_of(json::parse(*hits)),
              (std::vector<std::string>{"entropy of take one, again", "entropy rises"}));
  }
}

}  // namespace
}  // namespace marrowby_mcp
