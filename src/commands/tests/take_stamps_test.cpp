// The page's events during a take (slide changes, markers, notes) asked to be logged at the take's
// position: the core stamps them with the recorder's own position when the command runs, whatever
// time the page had put in, and answers that position; everything else goes in as it was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/tests/fake_audio_host.h"
#include "commands/commands.h"
#include "events/event_log.h"
#include "marrowby_json/json.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using nlohmann::json;

class TakeStamps : public ::testing::Test {
 protected:
  TakeStamps() {
    fs::create_directories(first_);
    fs::create_directories(second_);
    app_.state.session->set_active(first_);
    app_.state.audio->set_host(host_);
  }
  ~TakeStamps() override {
    if (app_.state.audio) dispatch(app_, "stop_recording", json::object());
  }

  // The reply's compact JSON, or "error: " and its message.
  std::string run(const std::string& name, const json& args = json::object()) {
    auto r = dispatch(app_, name, args);
    return r ? marrowby_json::dump_compact(*r) : "error: " + r.error();
  }
  std::string log(const json& event, bool at_take = true) {
    json args = {{"event", event}};
    if (at_take) args["atTakePosition"] = true;
    return run("append_event", args);
  }
  // `ms` of audio at 16 kHz mono.
  void record_ms(int ms) {
    ASSERT_TRUE(host_->device->deliver(std::vector<int16_t>(static_cast<size_t>(ms) * 16, 100)));
  }
  std::vector<json> page_lines(const fs::path& dir) {
    auto lines = marrowby_lib::events::read_events_in(dir);
    EXPECT_TRUE(lines) << lines.error();
    std::vector<json> out;
    for (const json& e : lines ? *lines : std::vector<json>{})
      if (!e.is_object() || !e.value("t", "").starts_with("recording_")) out.push_back(e);
    return out;
  }

  marrowby_lib::testing::TempDir tmp_;
  fs::path first_ = tmp_.path() / "Biology" / "Biology_2025-03-03_090000";
  fs::path second_ = tmp_.path() / "Biology" / "Biology_2025-03-04_090000";
  std::shared_ptr<marrowby_lib::audio::testing::FakeAudioHost> host_ =
      std::make_shared<marrowby_lib::audio::testing::FakeAudioHost>();
  Application app_{AppHandle([](const std::string&, const json&) {})};
};

TEST_F(TakeStamps, EventsOfTheTakesSessionGoInAtTheRecordersPosition) {
  ASSERT_TRUE(run("start_recording", {{"fresh", true}}).starts_with(R"({"is_recording":true)"));
  record_ms(1000);
  // The page's own estimate (5 ms, long before the key) gives way to the recorder's position.
  EXPECT_EQ(log({{"t", "slide_change"}, {"timestamp_ms", 5}, {"slide_page", 2}}), "1000");
  record_ms(250);
  EXPECT_EQ(run("current_time_ms"), "1250");
  EXPECT_EQ(log({{"t", "marker"}, {"timestamp_ms", 99999}, {"marker", "📍"}, {"note", ""}}), "1250");
  // Paused, the position stands; what arrives meanwhile is not audio.
  ASSERT_TRUE(run("pause_recording").starts_with(R"({"is_recording":true,"is_paused":true)"));
  record_ms(400);
  EXPECT_EQ(log({{"t", "slide_annotation"}, {"timestamp_ms", 3}, {"annotation_id", "a1"}}), "1250");
  ASSERT_TRUE(run("resume_recording").starts_with(R"({"is_recording":true,"is_paused":false)"));
  record_ms(500);
  // Without the ask, the value goes in as sent.
  EXPECT_EQ(log({{"t", "marker"}, {"timestamp_ms", 7}}, false), "null");
  EXPECT_EQ(page_lines(first_),
            (std::vector<json>{
                {{"slide_page", 2}, {"t", "slide_change"}, {"timestamp_ms", 1000}},
                {{"marker", "📍"}, {"note", ""}, {"t", "marker"}, {"timestamp_ms", 1250}},
                {{"annotation_id", "a1"}, {"t", "slide_annotation"}, {"timestamp_ms", 1250}},
                {{"t", "marker"}, {"timestamp_ms", 7}}}));
  // In the log the stamped lines fall between the recorder's own lines around them.
  auto all = marrowby_lib::events::read_events_in(first_);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> kinds;
  for (const json& e : *all) kinds.push_back(e.value("t", "") + "@" + e["timestamp_ms"].dump());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"recording_start@0", "slide_change@1000", "marker@1250",
                                      "recording_pause@1250", "slide_annotation@1250",
                                      "recording_resume@1250", "marker@7"}));
}

TEST_F(TakeStamps, WithoutATakeOfTheActiveSessionTheValueGoesInAsSent) {
  const json change = {{"t", "slide_change"}, {"timestamp_ms", 42}, {"slide_page", 3}};
  struct Case {
    std::string name;
    bool recording;   // a take runs in the first session
    fs::path active;  // the session open in the page
    json event;
  };
  const std::vector<Case> cases = {
      {"no take", false, first_, change},
      {"the take runs in another session", true, second_, change},
      {"not an object", true, first_, json(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(first_ / "events.jsonl");
    fs::remove(second_ / "events.jsonl");
    app_.state.session->set_active(first_);
    if (c.recording) {
      ASSERT_TRUE(run("start_recording", {{"fresh", true}}).starts_with(R"({"is_recording":true)"));
      record_ms(300);
    }
    app_.state.session->set_active(c.active);
    EXPECT_EQ(log(c.event), "null");
    EXPECT_EQ(page_lines(c.active), std::vector<json>{c.event});
    if (c.recording) {
      app_.state.session->set_active(first_);
      ASSERT_TRUE(run("stop_recording").starts_with(R"({"is_recording":false)"));
    }
  }
  // The ask is a yes or a no.
  EXPECT_EQ(run("append_event", {{"event", change}, {"atTakePosition", "yes"}}).substr(0, 41),
            "error: invalid args `atTakePosition` for ");
}

}  // namespace
