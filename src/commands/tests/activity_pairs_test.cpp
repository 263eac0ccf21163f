// Every pair of session activities through the command queue: one activity runs in a session, held
// where it is under way, and the page's command for another is given beside it. Each row says what
// the second one meets: it runs alongside, it is refused in words (and goes through once the first
// has ended), it waits for the first one in the session registry, or it waits in its lane behind the
// first one's command. The rows are this test's own reading of what may run together; the test
// also holds them against the registry's table, pair for pair.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "audio/tests/fake_audio_host.h"
#include "commands/commands.h"
#include "commands/tests/queue_fixtures.h"
#include "marrowby_json/json.h"
#include "models/tests/loopback_server.h"
#include "slide_text/tests/test_pdf.h"
#include "state/session_activities.h"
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
using marrowby_lib::state::Activity;
using marrowby_lib::state::AppHandle;
using nlohmann::json;

// A canonical 16-bit mono WAV of `samples` zero samples.
std::string silent_wav(uint32_t rate, uint32_t samples) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const uint32_t data = samples * 2;
  return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
         le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

// What the second activity meets.
enum class Then {
  together,  // it runs while the first is held
  refused,   // in `reply`'s words; once the first has ended it goes through
  waits,     // the registry holds it until the first has ended; then it answers `reply`
  queued,    // its command waits behind the first one's in their lane; then it answers `reply`
};

struct Row {
  Activity running;
  Activity beginning;
  Then then;
  std::string reply;  // a reply ending in '*' is matched as a prefix
  // What the first one answers once let go, when not its success: an import holds its lease
  // against the table once more before it replaces the audio, and meets what began beside it.
  std::string first = {};
};

// What each activity's command answers when it goes through.
constexpr const char* kTakeStarted = R"({"is_recording":true,*)";
constexpr const char* kImported = R"({"duration_ms":1000,*)";
constexpr const char* kRecord = R"({"session_id":*)";

// `session` is the session folder of the row.
std::vector<Row> rows(const fs::path& session) {
  using A = Activity;
  const std::string gone = "No such file or directory (os error 2)";
  return {
      {A::take, A::take, Then::refused, "already recording"},
      {A::take, A::import, Then::refused, "Stop recording before uploading audio."},
      {A::take, A::transcription, Then::together, "null"},
      {A::take, A::documents, Then::together, kRecord},
      {A::take, A::slide_text, Then::together, "null"},
      {A::take, A::deletion, Then::refused,
       "This session is being recorded — stop the recording before deleting it."},

      {A::import, A::take, Then::refused,
       "An audio import is replacing this session's audio — wait for it to finish."},
      {A::import, A::import, Then::refused,
       "An audio import into this session is already running."},
      // A transcription would open the audio that the import archives and replaces.
      {A::import, A::transcription, Then::refused,
       "An audio import is replacing this session's audio — wait for it to finish."},
      {A::import, A::documents, Then::together, kRecord},
      {A::import, A::slide_text, Then::together, "null"},
      {A::import, A::deletion, Then::refused,
       "Audio is being imported into this session — wait for the import to finish before deleting "
       "it."},

      {A::transcription, A::take, Then::together, kTakeStarted},
      {A::transcription, A::import, Then::refused,
       "A transcription is reading this session's audio — cancel it or let it finish first."},
      {A::transcription, A::transcription, Then::refused,
       "transcription already running; stop it first"},
      {A::transcription, A::documents, Then::together, kRecord},
      {A::transcription, A::slide_text, Then::together, "null"},
      {A::transcription, A::deletion, Then::refused,
       "This session is being transcribed — stop the transcription or let it finish before "
       "deleting it."},

      {A::documents, A::take, Then::together, kTakeStarted},
      {A::documents, A::import, Then::together, kImported},
      {A::documents, A::transcription, Then::together, "null"},
      {A::documents, A::documents, Then::queued, kRecord},
      {A::documents, A::slide_text, Then::queued, "null"},
      {A::documents, A::deletion, Then::refused,
       "Documents are being added to this session — wait for them to be added before deleting "
       "it."},

      {A::slide_text, A::take, Then::together, kTakeStarted},
      {A::slide_text, A::import, Then::together, kImported},
      {A::slide_text, A::transcription, Then::together, "null"},
      {A::slide_text, A::documents, Then::queued, kRecord},
      {A::slide_text, A::slide_text, Then::queued, "null"},
      {A::slide_text, A::deletion, Then::refused,
       "Slide text is being written into this session — wait for it to be written before "
       "deleting it."},

      // What begins in a session being deleted finds it gone.
      {A::deletion, A::take, Then::queued, "error: no active session — create one first"},
      {A::deletion, A::import, Then::waits, "error: creating the imported WAV: " + gone},
      {A::deletion, A::transcription, Then::queued, "error: no active session"},
      {A::deletion, A::documents, Then::waits, "error: " + gone},
      {A::deletion, A::slide_text, Then::waits, "error: " + gone},
      {A::deletion, A::deletion, Then::queued, "error: session not found: " + session.string()},
  };
}

// The same pairs with the second activity begun in another session of the library: the first is
// held in its session, the second is given in a second one (made active for it, or named by the
// deletion). Only what runs across sessions refuses; a deletion of another session is no deletion
// of this one.
std::vector<Row> rows_across() {
  using A = Activity;
  std::vector<Row> out;
  for (A running : marrowby_lib::state::kActivities) {
    for (A beginning : marrowby_lib::state::kActivities) {
      out.push_back({running, beginning, Then::together, ""});
    }
  }
  const auto set = [&out](A running, A beginning, Then then, std::string reply) {
    for (Row& row : out) {
      if (row.running == running && row.beginning == beginning) {
        row.then = then;
        row.reply = std::move(reply);
      }
    }
  };
  set(A::take, A::take, Then::refused, "already recording");
  set(A::take, A::import, Then::refused, "Stop recording before uploading audio.");
  set(A::transcription, A::import, Then::refused,
      "A transcription of another session is running — cancel it or let it finish first.");
  set(A::transcription, A::transcription, Then::refused,
      "transcription already running; stop it first");
  for (Row& row : out) {
    if (row.running != A::import) continue;
    if (row.beginning == A::take) row.first = "error: Stop recording before uploading audio.";
    if (row.beginning == A::transcription)
      row.first =
          "error: A transcription of another session is running — cancel it or let it finish "
          "first.";
  }
  // Commands of one lane wait for each other, whichever session they are for.
  for (A running : {A::documents, A::slide_text})
    for (A beginning : {A::documents, A::slide_text}) set(running, beginning, Then::queued, "");
  for (A beginning : {A::take, A::transcription, A::deletion})
    set(A::deletion, beginning, Then::queued, "");
  return out;
}

bool matches(const std::string& reply, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*')
    return reply.starts_with(expected.substr(0, expected.size() - 1));
  return reply == expected;
}

class ActivityPairs : public ::testing::Test {
 protected:
  ActivityPairs() {
    marrowby_lib::testing::write_file(source_, silent_wav(16000, 16000));
    marrowby_lib::testing::write_file(pdf_,
                                      marrowby_lib::slide_text::testing::make_pdf({{"Heat"}}));
    app_.state.audio->set_host(host_);
    // Only the first lease of the held activity is held: a second one of its kind (in another
    // session) goes on.
    app_.state.activities->set_begin_hook([this](Activity a) {
      int held = static_cast<int>(a);
      if (held_.compare_exchange_strong(held, -1)) hook_gate_.pass();
    });
  }
  ~ActivityPairs() override { app_.state.activities->set_begin_hook({}); }

  // A session of its own for each row, with a second of audio and one PDF, made active.
  void new_session(int n) {
    course_ = "Pair" + std::to_string(n);
    auto meta =
        dispatch(app_, "create_session", {{"course", course_}, {"documentPaths", {pdf_.string()}}});
    ASSERT_TRUE(meta) << meta.error();
    id_ = meta->at("session_id").get<std::string>();
    marrowby_lib::testing::write_file(session() / "audio.wav", silent_wav(16000, 16000));
  }
  fs::path session() const { return home_.library_root() / course_ / id_; }
  std::string other_course() const { return course_ + "-other"; }
  fs::path other_session() const { return home_.library_root() / other_course() / other_id_; }

  // A second session, in a course of its own, for the pairs across sessions; the row's own
  // session stays active.
  void new_other_session() {
    auto meta = dispatch(app_, "create_session",
                         {{"course", other_course()}, {"documentPaths", {pdf_.string()}}});
    ASSERT_TRUE(meta) << meta.error();
    other_id_ = meta->at("session_id").get<std::string>();
    marrowby_lib::testing::write_file(other_session() / "audio.wav", silent_wav(16000, 16000));
    ASSERT_TRUE(dispatch(app_, "open_session", {{"course", course_}, {"sessionId", id_}}));
  }

  std::string command_of(Activity a) const {
    switch (a) {
      case Activity::take:
        return "start_recording";
      case Activity::import:
        return "import_audio";
      case Activity::transcription:
        return "start_transcription";
      case Activity::documents:
        return "add_documents";
      case Activity::slide_text:
        return "persist_slide_ocr";
      case Activity::deletion:
        return "delete_session";
    }
    return "";
  }
  json args_of(Activity a) const {
    switch (a) {
      case Activity::take:
        return {{"fresh", false}};
      case Activity::import:
        return {{"sourcePath", source_.string()}};
      case Activity::transcription:
        return {{"backend", "deepgram"}, {"clerkToken", "t"}, {"proxyUrl", proxy_.url()}};
      case Activity::documents:
        return {{"documentPaths", json::array()}};
      case Activity::slide_text:
        return {{"documentId", "doc_0"}, {"page", 1}, {"text", "entropy"}};
      case Activity::deletion:
        return {{"course", course_}, {"sessionId", id_}};
    }
    return {};
  }
  // The second activity's arguments: for a deletion across sessions, the other session's.
  json second_args_of(Activity a, bool across) const {
    if (across && a == Activity::deletion)
      return {{"course", other_course()}, {"sessionId", other_id_}};
    return args_of(a);
  }
  static std::string success_of(Activity a) {
    switch (a) {
      case Activity::take:
        return kTakeStarted;
      case Activity::import:
        return kImported;
      case Activity::documents:
        return kRecord;
      default:
        return "null";
    }
  }

  // Gives the first activity's command and holds the activity where it is under way: a take
  // runs once started; a transcription's worker is held where it asks the page for a sign-in
  // token; the others are held just after their lease began.
  static bool held_at_its_lease(Activity a) {
    return a != Activity::take && a != Activity::transcription;
  }
  void hold(CommandQueue& queue, Replies& replies, Activity a) {
    if (a == Activity::transcription) token_gate_.arm();
    if (held_at_its_lease(a)) {
      held_ = static_cast<int>(a);
      hook_gate_.arm();
    }
    queue.submit(command_of(a), args_of(a), replies.to("first"));
    if (held_at_its_lease(a)) {
      ASSERT_TRUE(hook_gate_.wait_reached());
    } else {
      EXPECT_TRUE(matches(replies.reply("first"), success_of(a))) << replies["first"];
    }
    if (a == Activity::transcription) {
      ASSERT_TRUE(token_gate_.wait_reached());
    }
    ASSERT_TRUE(app_.state.activities->runs(a));
  }

  // Lets the held activity go on and waits until it has ended (the second one may still run).
  void let_go(CommandQueue& queue, Replies& replies, Activity a, const std::string& ends = {}) {
    if (a == Activity::take) {
      queue.submit("stop_recording", json::object(), replies.to("stop"));
      EXPECT_TRUE(replies.reply("stop").starts_with(R"({"is_recording":false,)"));
    } else if (a == Activity::transcription) {
      token_gate_.release();  // the job hands its audio to the service, which answers 404
      EXPECT_TRUE(marrowby_lib::testing::eventually(
          [&] { return !app_.state.activities->runs(Activity::transcription); }));
    } else {
      held_ = -1;
      hook_gate_.release();
      const std::string done = replies.reply("first");  // its lease ended before it answered
      EXPECT_TRUE(matches(done, ends.empty() ? success_of(a) : ends)) << done;
    }
  }

  // Ends what a row started besides: a take is stopped, a transcription ends by itself (the
  // service answers 404).
  void end_second(Activity a, const std::string& reply) {
    if (a == Activity::take && matches(reply, kTakeStarted)) {
      ASSERT_TRUE(dispatch(app_, "stop_recording", json::object()));
    }
  }

  void wait_until_nothing_runs() {
    EXPECT_TRUE(marrowby_lib::testing::eventually([&] {
      for (Activity a : marrowby_lib::state::kActivities)
        if (app_.state.activities->runs(a)) return false;
      return true;
    }));
  }

  marrowby_lib::testing::TempHome home_;
  marrowby_lib::testing::TempDir inputs_;
  const fs::path source_ = inputs_.path() / "lecture.wav";
  const fs::path pdf_ = inputs_.path() / "slides.pdf";
  marrowby_lib::models::testing::LoopbackServer proxy_{
      [](const marrowby_lib::models::testing::Request&) {
        marrowby_lib::models::testing::Reply r;
        r.status = 404;
        return r;
      }};
  std::shared_ptr<marrowby_lib::audio::testing::FakeAudioHost> host_ =
      std::make_shared<marrowby_lib::audio::testing::FakeAudioHost>();
  Gate hook_gate_;
  std::atomic<int> held_{-1};  // the Activity held at its lease, or -1
  Gate token_gate_;
  // The page's side of a cloud job: held while the test holds it, then it hands the token over.
  Application app_{AppHandle([this](const std::string& name, const json& payload) {
    if (name != "clerk_token_request") return;
    token_gate_.pass();
    if (auto reply = app_.handle.token_waiters().take(payload.get<uint64_t>())) reply->send("t");
  })};
  std::string course_;
  std::string id_;
  std::string other_id_;
};

TEST_F(ActivityPairs, EveryPairOfTheTableThroughTheQueue) {
  const auto table = rows(home_.library_root() / "Pair" / "s");
  const auto across = rows_across();
  // The rows name every pair once, and agree with the registry's table, in one session and across
  // two.
  for (const auto* rows : {&table, &across}) {
    std::set<std::pair<Activity, Activity>> pairs;
    for (const Row& row : *rows) pairs.emplace(row.running, row.beginning);
    ASSERT_EQ(pairs.size(), rows->size());
    ASSERT_EQ(rows->size(), std::size(marrowby_lib::state::kActivities) *
                                std::size(marrowby_lib::state::kActivities));
    for (const Row& row : *rows) {
      SCOPED_TRACE(std::string(marrowby_lib::state::activity_name(row.running)) + " running, " +
                   std::string(marrowby_lib::state::activity_name(row.beginning)) + " begins" +
                   (rows == &across ? " in another session" : ""));
      const auto* x = rows == &across
                          ? marrowby_lib::state::exclusion_across(row.running, row.beginning)
                          : marrowby_lib::state::exclusion(row.running, row.beginning);
      switch (row.then) {
        case Then::together:
          EXPECT_EQ(x, nullptr);
          break;
        case Then::refused:
          EXPECT_TRUE(x != nullptr && x->refusal == row.reply);
          break;
        case Then::waits:
          EXPECT_TRUE(x != nullptr && x->refusal.empty());
          break;
        case Then::queued:
          // Their commands share a lane: whatever the table says, the second waits for the first.
          EXPECT_TRUE(x == nullptr || x->refusal.empty());
          EXPECT_EQ(lane_of(command_of(row.running)), lane_of(command_of(row.beginning)));
          break;
      }
    }
  }

  int n = 0;
  for (const bool in_other : {false, true}) {
    for (size_t i = 0; i < table.size(); ++i) {
      new_session(n++);
      if (HasFatalFailure()) return;
      if (in_other) new_other_session();
      if (HasFatalFailure()) return;
      const Row row = in_other ? across[i] : rows(session())[i];
      SCOPED_TRACE(std::string(marrowby_lib::state::activity_name(row.running)) + " running, " +
                   std::string(marrowby_lib::state::activity_name(row.beginning)) + " begins" +
                   (in_other ? " in another session" : ""));
      const std::string reply = row.reply.empty() ? success_of(row.beginning) : row.reply;
      Replies replies;
      {
        CommandQueue queue(app_);
        hold(queue, replies, row.running);
        if (HasFatalFailure()) return;
        // The second one is for the other session: made active for it (a deletion names it).
        if (in_other) app_.state.session->set_active(other_session());
        // A transcription begun second is held where it asks for its token, so that it still
        // runs when the first is let go.
        const bool hold_second =
            row.beginning == Activity::transcription && row.running != Activity::transcription;
        if (hold_second) token_gate_.arm();
        queue.submit(command_of(row.beginning), second_args_of(row.beginning, in_other),
                     replies.to("second"));
        std::string second;
        switch (row.then) {
          case Then::together:
            second = replies.reply("second");
            EXPECT_TRUE(matches(second, reply)) << second;
            EXPECT_TRUE(app_.state.activities->runs(row.running)) << "the first still runs";
            break;
          case Then::refused:
            second = replies.reply("second");
            EXPECT_EQ(second, "error: " + row.reply);
            break;
          case Then::waits:
            EXPECT_TRUE(marrowby_lib::testing::eventually(
                [&] { return app_.state.activities->waiting() == 1; }));
            EXPECT_EQ(replies["second"], "(no reply)");
            break;
          case Then::queued:
            EXPECT_EQ(replies["second"], "(no reply)");
            break;
        }
        if (held_at_its_lease(row.running)) {
          EXPECT_EQ(replies["first"], "(no reply)") << "the first is held throughout";
        }

        if (hold_second && row.then == Then::together) {
          EXPECT_TRUE(token_gate_.wait_reached());
        }
        let_go(queue, replies, row.running, row.first);
        if (hold_second) token_gate_.release();
        if (row.then == Then::waits || row.then == Then::queued) {
          second = replies.reply("second");
          EXPECT_TRUE(matches(second, reply)) << second;
        }
        if (row.then == Then::refused) {
          // Once the first has ended, the second goes through.
          queue.submit(command_of(row.beginning), second_args_of(row.beginning, in_other),
                       replies.to("late"));
          second = replies.reply("late");
          EXPECT_TRUE(matches(second, success_of(row.beginning))) << second;
        }
        end_second(row.beginning, second);
        wait_until_nothing_runs();
      }
      // A deletion, refused or not, has removed its session by the end; nothing recreated it.
      const bool deletes_first =
          row.running == Activity::deletion || (row.beginning == Activity::deletion && !in_other);
      EXPECT_EQ(fs::exists(session() / "session.json"), !deletes_first);
      if (in_other) {
        EXPECT_EQ(fs::exists(other_session() / "session.json"),
                  row.beginning != Activity::deletion);
      }
    }
  }
}

}  // namespace
