// The command queue's lanes: while long work is held in the middle (an index rebuild stopped at its
// first progress event, a model download whose server holds its answer, an office conversion that
// waits), the commands a take needs answer, a search answers from the index's last commit, and the
// long work's own guard and order stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/tests/queue_fixtures.h"
#include "documents/tests/test_deck.h"
#include "documents/tests/test_tools.h"
#include "marrowby_json/json.h"
#include "models/models.h"
#include "models/tests/loopback_server.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::commands::Application;
using marrowby_lib::commands::CommandQueue;
using marrowby_lib::commands::dispatch;
using marrowby_lib::commands::Lane;
using marrowby_lib::commands::lane_of;
using marrowby_lib::commands::Reply;
using marrowby_lib::commands::testing::Gate;
using marrowby_lib::commands::testing::Replies;
using marrowby_lib::state::AppHandle;
using nlohmann::json;

// Each test starts with one session in the course "Physics", made under a temporary home, and an
// application whose index progress events run through a gate, so that a test can stop a rebuild at
// a known point. Setup calls dispatch directly, without a queue, so it is complete before any lane
// is involved.
class CommandLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto meta =
        dispatch(app_, "create_session", {{"course", "Physics"}, {"documentPaths", json::array()}});
    ASSERT_TRUE(meta) << meta.error();
    session_ = meta->at("session_id").get<std::string>();
  }
  // Runs on the caller's thread, so the event is stored by the time this returns and whatever the
  // test submits next can count on it.
  void append(const json& event) {
    auto r = dispatch(app_, "append_event", {{"event", event}});
    ASSERT_TRUE(r) << r.error();
  }
  fs::path session_dir() const { return home_.library_root() / "Physics" / session_; }

  // The order of these members matters: the handler given to app_ uses progress_gate_, so the gate
  // has to be built before the application and outlive it, and the home has to be in place before
  // both.
  marrowby_lib::testing::TempHome home_;
  Gate progress_gate_;
  // Only the event labelled "starting" goes through the gate; other progress events pass without
  // stopping. The handler blocks whichever thread emits the event, and that is what holds the
  // rebuild.
  Application app_{AppHandle([this](const std::string& name, const json& payload) {
    if (name == "index-build-progress" && payload.value("label", "") == "starting")
      progress_gate_.pass();
  })};
  std::string session_;
};

// Pins the lane of each listed command by its exact name. The last row shows that case counts:
// "Build_search_index" is not the rebuild command and gets the in_order lane.
TEST(CommandLanesTable, LongWorkRunsOffTheCommandThread) {
  const std::pair<const char*, Lane> cases[] = {
      {"build_search_index", Lane::alone},      {"import_audio", Lane::alone},
      {"stop_transcription", Lane::alone},      {"reveal_in_folder", Lane::alone},
      {"open_external_url", Lane::alone},       {"download_whisper_model", Lane::downloads},
      {"create_session", Lane::documents},      {"add_documents", Lane::documents},
      {"backfill_slide_text", Lane::documents}, {"persist_slide_ocr", Lane::documents},
      {"current_time_ms", Lane::in_order},      {"recording_state", Lane::in_order},
      {"start_recording", Lane::in_order},      {"stop_recording", Lane::in_order},
      {"append_event", Lane::in_order},         {"read_events", Lane::in_order},
      {"search_hybrid", Lane::searches},        {"delete_search_index", Lane::in_order},
      {"open_session", Lane::in_order},         {"Build_search_index", Lane::in_order},
  };
  for (const auto& [name, lane] : cases) EXPECT_EQ(lane_of(name), lane) << name;
}

TEST_F(CommandLanes, ATakesCommandsAndSearchesAnswerWhileTheIndexIsRebuilt) {
  append({{"t", "transcript"}, {"text", "entropy never decreases"}, {"timestamp_ms", 4000}});
  // The gate is not armed yet, so this build runs straight through on the test's own thread and
  // commits an index holding only the "entropy" line.
  ASSERT_TRUE(dispatch(app_, "build_search_index", json::object()));
  // A search before the rebuild, so that the searches during it may answer from the index it kept.
  ASSERT_TRUE(dispatch(app_, "search_hybrid", {{"query", "entropy"}}));
  // Written after the first build: the next rebuild takes it in, and searches before its commit
  // find it in the library as it is.
  append({{"t", "transcript"}, {"text", "enthalpy of the system"}, {"timestamp_ms", 5000}});

  // Declared outside the block so that it outlives the queue whose callbacks write to it, and can
  // still be read once the queue is gone.
  Replies replies;
  {
    CommandQueue queue(app_);
    // Arming has to come before the submit, or the rebuild could run past its first event before
    // the gate is ready to stop it.
    progress_gate_.arm();
    queue.submit("build_search_index", json::object(), replies.to("build"));
    // Without this wait the commands below could be answered before the rebuild has begun, and the
    // test would show nothing about running beside it.
    ASSERT_TRUE(progress_gate_.wait_reached());

    const std::pair<const char*, json> during[] = {
        {"current_time_ms", json::object()},
        {"recording_state", json::object()},
        {"pause_recording", json::object()},
        {"stop_recording", json::object()},
        {"append_event",
         {{"event", {{"t", "marker"}, {"timestamp_ms", 4900}, {"marker", "!"}, {"note", ""}}}}},
        {"read_events", json::object()},
        {"search_hybrid", {{"query", "entropy"}}},
        {"search_hybrid", {{"query", "enthalpy"}}},
        {"build_search_index", json::object()},
    };
    std::vector<std::string> labels;
    for (const auto& [name, args] : during) {
      // The number in front keeps labels distinct where a command is submitted twice, as in "6
      // search_hybrid" and "7 search_hybrid", while the command name stays at the end for the
      // ends_with checks below.
      labels.push_back(std::to_string(labels.size()) + " " + name);
      queue.submit(name, args, replies.to(labels.back()));
    }
    // All of them while the rebuild is still held at its start.
    ASSERT_TRUE(replies.wait_for(labels));
    // A label that has had no answer reads as "(no reply)", so this shows the rebuild is still
    // held after the other commands have been answered.
    EXPECT_EQ(replies["build"], "(no reply)");
    EXPECT_EQ(replies[labels[0]], "0");
    EXPECT_EQ(replies[labels[1]],
              R"({"is_recording":false,"is_paused":false,"elapsed_ms":0,"sample_rate":0,)"
              R"("channels":0})");
    // Pausing and stopping without a recording are refused with an error, but what counts here is
    // that the refusal arrives while the rebuild is held.
    EXPECT_EQ(replies[labels[2]], "error: not recording");
    EXPECT_EQ(replies[labels[3]], "error: not recording");
    EXPECT_EQ(replies[labels[4]], "null");
    // Three events: the two transcript lines written before the queue existed and the marker
    // appended just ahead of this read. Fewer would mean the read overtook the append.
    EXPECT_EQ(json::parse(replies[labels[5]]).size(), 3u) << replies[labels[5]];
    EXPECT_NE(replies[labels[6]].find(R"("text":"entropy never decreases")"), std::string::npos)
        << "the last commit answers: " << replies[labels[6]];
    EXPECT_NE(replies[labels[7]].find(R"("text":"enthalpy of the system")"), std::string::npos)
        << "not committed yet, and found as the library holds it: " << replies[labels[7]];
    // The second rebuild is not queued behind the first. Its lane lets it start at once, and the
    // guard on the build itself then turns it away.
    EXPECT_EQ(replies[labels[8]], "error: index build already in progress");
    // The commands of the command thread kept their order among themselves, and so did the
    // searches.
    auto order = replies.order();
    // The refused rebuild runs in a lane of its own, so its reply may land anywhere among the
    // others and has to be taken out before orders are compared.
    std::erase(order, labels[8]);
    std::vector<std::string> searches;
    for (const std::string& label : order)
      if (label.ends_with("search_hybrid")) searches.push_back(label);
    std::erase_if(order, [](const std::string& label) { return label.ends_with("search_hybrid"); });
    // Labels 0 to 5 belong to the command thread and 6 and 7 are the searches. Each group is
    // compared separately because replies from the two lanes may interleave differently from run
    // to run.
    EXPECT_EQ(order, std::vector<std::string>(labels.begin(), labels.begin() + 6));
    EXPECT_EQ(searches, std::vector<std::string>(labels.begin() + 6, labels.begin() + 8));

    progress_gate_.release();
    ASSERT_TRUE(replies.wait_for({"build"}));
  }
  EXPECT_TRUE(replies["build"].starts_with(R"({"built":true,)")) << replies["build"];
  auto after = dispatch(app_, "search_hybrid", {{"query", "enthalpy"}});
  ASSERT_TRUE(after) << after.error();
  // Only one line mentions "enthalpy", so one hit shows that the finished rebuild took it in and
  // that it is not returned twice.
  EXPECT_EQ(after->size(), 1u) << after->dump();
}

// The first rebuild of a library: a search waits for it and answers from what it built, and the
// command thread answers meanwhile.
TEST_F(CommandLanes, ASearchDuringTheFirstRebuildWaitsForItAndHoldsUpNoOtherCommand) {
  // Unlike the test before, nothing is built before the queue starts, so there is no earlier
  // commit for the search to answer from.
  append({{"t", "transcript"}, {"text", "entropy never decreases"}, {"timestamp_ms", 4000}});
  Replies replies;
  {
    CommandQueue queue(app_);
    progress_gate_.arm();
    queue.submit("build_search_index", json::object(), replies.to("build"));
    ASSERT_TRUE(progress_gate_.wait_reached());
    queue.submit("search_hybrid", {{"query", "entropy"}}, replies.to("search"));
    // Submitted after the search on purpose: its reply can only come while the rebuild is held if
    // the waiting search does not block the command thread.
    queue.submit("read_events", json::object(), replies.to("read"));
    ASSERT_TRUE(replies.wait_for({"read"}));
    EXPECT_EQ(replies["search"], "(no reply)") << "waits for the rebuild";
    progress_gate_.release();
    ASSERT_TRUE(replies.wait_for({"build", "search"}));
  }
  EXPECT_NE(replies["search"].find(R"("text":"entropy never decreases")"), std::string::npos)
      << replies["search"];
}

TEST_F(CommandLanes, AModelDownloadHoldsUpOnlyTheDownloadsBehindIt) {
  Gate answer;
  // Armed before the server exists, so the first request to arrive is held.
  answer.arm();
  // The handler waits at the gate before it answers, which keeps the download open for as long as
  // the test wants. The 404 then ends it with an error, so no model file is needed.
  marrowby_lib::models::testing::LoopbackServer server(
      [&](const marrowby_lib::models::testing::Request&) {
        answer.pass();
        marrowby_lib::models::testing::Reply r;
        r.status = 404;
        return r;
      });
  // Sends the downloads to the loopback server instead of the real host. It is set before the
  // queue is made and stays set until after the queue is gone.
  marrowby_lib::testing::ScopedEnv base(marrowby_lib::models::kDownloadBaseVariable, server.url());
  Replies replies;
  {
    CommandQueue queue(app_);
    queue.submit("download_whisper_model", {{"modelName", "ggml-tiny.en.bin"}},
                 replies.to("first download"));
    ASSERT_TRUE(answer.wait_reached());
    queue.submit("download_whisper_model", {{"modelName", "ggml-base.en.bin"}},
                 replies.to("second download"));
    queue.submit("current_time_ms", json::object(), replies.to("time"));
    queue.submit("append_event", {{"event", {{"t", "slide_change"}, {"timestamp_ms", 1}}}},
                 replies.to("append"));
    ASSERT_TRUE(replies.wait_for({"time", "append"}));
    EXPECT_EQ(replies["time"], "0");
    EXPECT_EQ(replies["append"], "null");
    EXPECT_EQ(replies["first download"], "(no reply)");
    EXPECT_EQ(replies["second download"], "(no reply)") << "downloads keep their order";
    answer.release();
    ASSERT_TRUE(replies.wait_for({"first download", "second download"}));
  }
  auto order = replies.order();
  // The time and append replies were already in before the release, so the last two of the four
  // are the downloads, in the order they were submitted.
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
            (std::vector<std::string>{"first download", "second download"}));
  EXPECT_TRUE(replies["first download"].starts_with("error: ")) << replies["first download"];
}

// An office converter on PATH that waits for the test, then fails (the deck is kept with its
// error), and a deck for it.
class HeldConverter {
 public:
  // The temporary directory comes first on PATH, so its "soffice" is found before an installed
  // one; the system directories stay because the script itself needs touch and sleep.
  HeldConverter()
      : path_("PATH", tools_.path().string() + ":/usr/bin:/bin"),
        deck_(tools_.path() / "slides.odp") {
    // The script and the test talk through two files: the script creates "started", then checks
    // every 0.02 seconds for "go", and exits with 1 once it appears.
    marrowby_lib::documents::testing::write_script(
        tools_.path() / "soffice", "touch '" + started().string() + "'\nwhile [ ! -e '" +
                                       gate().string() + "' ]; do sleep 0.02; done\nexit 1\n");
    marrowby_lib::testing::write_file(deck_,
                                      marrowby_lib::documents::testing::make_odp({"Entropy"}));
  }
  const fs::path& deck() const { return deck_; }
  bool wait_started() const {
    return marrowby_lib::testing::eventually([&] { return fs::exists(started()); });
  }
  void release() const { marrowby_lib::testing::write_file(gate(), ""); }

 private:
  fs::path gate() const { return tools_.path() / "go"; }
  fs::path started() const { return tools_.path() / "started"; }
  // Has to stay ahead of path_ and deck_, since both are initialised from its path and members are
  // built in the order they are declared.
  marrowby_lib::testing::TempDir tools_;
  marrowby_lib::testing::ScopedEnv path_;
  fs::path deck_;
};

TEST_F(CommandLanes, AnOfficeConversionHoldsUpOnlyTheDocumentWorkBehindIt) {
  HeldConverter converter;
  const fs::path& deck = converter.deck();
  Replies replies;
  {
    CommandQueue queue(app_);
    queue.submit("add_documents", {{"documentPaths", {deck.string()}}}, replies.to("add"));
    ASSERT_TRUE(converter.wait_started());
    // Names the document that is still being added, so it shares the documents lane and has to
    // come after the add.
    queue.submit("persist_slide_ocr", {{"documentId", "doc_0"}, {"page", 1}, {"text", "x"}},
                 replies.to("ocr"));
    queue.submit("current_time_ms", json::object(), replies.to("time"));
    queue.submit("append_event", {{"event", {{"t", "slide_change"}, {"timestamp_ms", 2}}}},
                 replies.to("append"));
    queue.submit("read_events", json::object(), replies.to("read"));
    ASSERT_TRUE(replies.wait_for({"time", "append", "read"}));
    EXPECT_EQ(replies["add"], "(no reply)");
    EXPECT_EQ(replies["ocr"], "(no reply)") << "slide text waits for the documents before it";
    // The whole reply is compared: the session began empty, so the event appended just before is
    // the only one.
    EXPECT_EQ(replies["read"], R"([{"t":"slide_change","timestamp_ms":2}])");
    converter.release();
    ASSERT_TRUE(replies.wait_for({"add", "ocr"}));
  }
  auto order = replies.order();
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
            (std::vector<std::string>{"add", "ocr"}));
  // The converter exits with an error, yet the deck is still listed in the reply under its own
  // file name.
  EXPECT_NE(replies["add"].find(R"("original_filename":"slides.odp")"), std::string::npos)
      << replies["add"];
}

// The page renames a session by rewriting the "name" of its record; a rename made while the
// documents being added convert (and their slide text is written) survives the add.
TEST_F(CommandLanes, ARenameDuringAnAddOfDocumentsIsKept) {
  HeldConverter converter;
  Replies replies;
  {
    CommandQueue queue(app_);
    queue.submit("add_documents", {{"documentPaths", {converter.deck().string()}}},
                 replies.to("add"));
    ASSERT_TRUE(converter.wait_started());
    // The rename goes straight to the file on disk, not through a command, so the queue knows
    // nothing of it and cannot order it against the add.
    const fs::path record_path = session_dir() / "session.json";
    json record = json::parse(marrowby_lib::testing::read_file(record_path));
    record["name"] = "Thermodynamics";
    marrowby_lib::testing::write_file(record_path, record.dump(2));
    converter.release();
    ASSERT_TRUE(replies.wait_for({"add"}));
  }
  // Both the reply and the file are checked. An add that wrote back a record it had read before
  // the conversion would lose the new name.
  EXPECT_NE(replies["add"].find(R"("name":"Thermodynamics")"), std::string::npos) << replies["add"];
  const json record = json::parse(marrowby_lib::testing::read_file(session_dir() / "session.json"));
  EXPECT_EQ(record.at("name"), "Thermodynamics");
  ASSERT_EQ(record.at("documents").size(), 1u) << record.dump();
  EXPECT_EQ(record["documents"][0].at("id"), "doc_0");
}

}  // namespace
