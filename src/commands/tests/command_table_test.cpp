/*
 * Calls commands by name on an in-process Application and compares each reply or refusal with the
 * text expected. Most checks go through one helper that turns either outcome into a string, so a
 * single table can hold successes and failures alike. Tests that run command bodies first set up a
 * temporary home, then the application, and from there each call sees what earlier ones left: the
 * active session in the application's state and the files on disk. Order within such a test
 * therefore matters. The last test sends its calls through the queue instead and collects the
 * replies in callbacks.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "commands/command_args.h"
#include "commands/commands.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using nlohmann::json;

// A success becomes "ok:" and the reply's JSON, a failure its bare message. So "ok:null" is a
// command that succeeded with nothing to report, a string reply keeps its JSON quotes, and a test
// that cares only about the outcome can look at the first three characters.
std::string error_of(Application& app, std::string_view name, const json& args) {
  auto r = dispatch(app, name, args);
  return r ? "ok:" + r->dump() : r.error();
}

TEST(CommandTable, NamesAreExactAndCaseSensitive) {
  const char* names[] = {"root_dir",
                         "list_courses",
                         "list_sessions",
                         "create_session",
                         "open_session",
                         "delete_session",
                         "add_documents",
                         "current_session",
                         "read_events",
                         "append_event",
                         "export_json",
                         "export_markdown",
                         "reveal_in_folder",
                         "open_external_url",
                         "persist_slide_ocr",
                         "backfill_slide_text",
                         "libreoffice_available",
                         "xfa_flattener_available",
                         "detect_mcp_hosts",
                         "install_mcp_connector",
                         "uninstall_mcp_connector",
                         "get_transcription_settings",
                         "set_transcription_provider",
                         "audio_info",
                         "import_audio",
                         "start_recording",
                         "pause_recording",
                         "resume_recording",
                         "stop_recording",
                         "recording_state",
                         "current_time_ms",
                         "start_transcription",
                         "stop_transcription",
                         "transcription_state",
                         "clerk_token_response",
                         "whisper_available",
                         "list_whisper_models",
                         "download_whisper_model",
                         "delete_whisper_model",
                         "any_whisper_model_present",
                         "build_search_index",
                         "update_search_index",
                         "search_index_status",
                         "delete_search_index",
                         "search_hybrid"};
  // Pins the length of the list above, so a name added or dropped there must change this number
  // too.
  EXPECT_EQ(std::size(names), 45u);
  for (const char* n : names) EXPECT_TRUE(marrowby_lib::commands::is_command(n)) << n;
  // Near misses: other case, a trailing space, nothing at all, a prefixed name, a lost underscore.
  // The lookup may not trim, fold or otherwise repair a name.
  for (const char* n : {"Root_dir", "ROOT_DIR", "root_dir ", "", "plugin:app|version", "rootdir"}) {
    EXPECT_FALSE(marrowby_lib::commands::is_command(n)) << n;
  }
  Application app{AppHandle(nullptr)};
  // dispatch must agree with is_command, and it quotes the name exactly as it was given.
  EXPECT_EQ(error_of(app, "Root_dir", json::object()), "unknown command `Root_dir`");
}

// No temporary home is set up here, so a case belongs in this table only if it fails while its
// arguments are taken. One whose arguments all pass would run the command's body against the home
// of whoever runs the tests.
TEST(CommandTable, ArgumentErrors) {
  Application app{AppHandle(nullptr)};
  // In the braces, a list of pairs that each begin with a string becomes a JSON object and other
  // lists become arrays: {"documentPaths", {1}} is the key documentPaths with the value [1], so
  // the complaint is about the element 1, not about the list.
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"create_session",
       {{"course", "Physics"}},
       "invalid args `documentPaths` for command `create_session`: command create_session missing "
       "required key documentPaths"},
      {"create_session",
       {{"course", nullptr}, {"documentPaths", json::array()}},
       "invalid args `course` for command `create_session`: invalid type: null, expected a string"},
      {"create_session",
       {{"course", "P"}, {"documentPaths", {1}}},
       "invalid args `documentPaths` for command `create_session`: invalid type: integer `1`, "
       "expected a string"},
      {"create_session",
       {{"course", "P"}, {"documentPaths", json::array()}, {"name", 5}},
       "invalid args `name` for command `create_session`: invalid type: integer `5`, expected a "
       "string"},
      // The first argument in table order that cannot be taken decides.
      {"open_session", json::object(),
       "invalid args `course` for command `open_session`: command open_session missing required "
       "key "
       "course"},
      {"start_transcription",
       {{"backend", "Deepgram"}},
       "invalid args `backend` for command `start_transcription`: unknown variant `Deepgram`, "
       "expected "
       "one of `whisper`, `openai`, `deepgram`"},
      {"start_transcription",
       {{"backend", 1}},
       "invalid args `backend` for command `start_transcription`: invalid type: integer `1`, "
       "expected "
       "string or map"},
      {"start_transcription",
       {{"backend", {{"deepgram", nullptr}, {"openai", nullptr}}}},
       "invalid args `backend` for command `start_transcription`: invalid value: map, expected map "
       "with "
       "a single key"},
      {"start_transcription",
       {{"backend", "whisper"}, {"clerkToken", 7}},
       "invalid args `clerkToken` for command `start_transcription`: invalid type: integer `7`, "
       "expected a string"},
      {"set_transcription_provider",
       {{"provider", "whisper.cpp"}},
       "invalid args `provider` for command `set_transcription_provider`: unknown variant "
       "`whisper.cpp`, expected one of `whisper`, `openai`, `deepgram`"},
      {"persist_slide_ocr",
       {{"documentId", "doc_0"}, {"page", -1}, {"text", "t"}},
       "invalid args `page` for command `persist_slide_ocr`: invalid value: integer `-1`, expected "
       "u32"},
      {"persist_slide_ocr",
       {{"documentId", "doc_0"}, {"page", 1.5}, {"text", "t"}},
       "invalid args `page` for command `persist_slide_ocr`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"persist_slide_ocr",
       {{"documentId", "doc_0"}, {"page", 4294967296ll}, {"text", "t"}},
       "invalid args `page` for command `persist_slide_ocr`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"persist_slide_ocr",
       {{"documentId", "doc_0"}, {"page", true}, {"text", "t"}},
       "invalid args `page` for command `persist_slide_ocr`: invalid type: boolean `true`, "
       "expected "
       "u32"},
      {"clerk_token_response",
       {{"nonce", -3}, {"token", "t"}},
       "invalid args `nonce` for command `clerk_token_response`: invalid value: integer `-3`, "
       "expected "
       "u64"},
      {"start_recording",
       {{"fresh", "yes"}},
       "invalid args `fresh` for command `start_recording`: invalid type: string \"yes\", expected "
       "a "
       "boolean"},
      {"search_hybrid",
       {{"query", "x"}, {"topK", 2.0}},
       "invalid args `topK` for command `search_hybrid`: invalid type: floating point `2.0`, "
       "expected "
       "u64"},
      {"append_event", json::object(),
       "invalid args `event` for command `append_event`: command append_event missing required key "
       "event"},
  };
  // The wording separates two kinds of refusal. A number of the right kind but out of range is an
  // "invalid value": -1, or 4294967296, one more than a u32 can hold. Another kind of JSON value
  // is an "invalid type", and that includes 2.0 for topK, although it is a whole number.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(app, c.command, c.args), c.error) << c.command << c.args;
}

// Calls the argument takers directly. Each call here succeeds, so the command name "c" shows up in
// no message.
TEST(CommandArgs, OptionalAndChoiceForms) {
  using marrowby_lib::commands::take_choice;
  using marrowby_lib::commands::take_optional;
  // The order matters: take_choice answers with the position in this list, so "deepgram" gives 2.
  static constexpr std::string_view kBackends[] = {"whisper", "openai", "deepgram"};
  EXPECT_EQ(take_choice({{"backend", "deepgram"}}, "c", "backend", kBackends).value(), 2u);
  // A map with the choice as its single key means the same as the plain string. Two keys are
  // refused, as ArgumentErrors shows.
  EXPECT_EQ(take_choice({{"backend", {{"deepgram", nullptr}}}}, "c", "backend", kBackends).value(),
            2u);
  // value() opens the result, which must be a success; what is false is the optional inside it. A
  // null and a missing key both read as "not given".
  EXPECT_FALSE(take_optional<std::string>({{"name", nullptr}}, "c", "name").value());
  EXPECT_FALSE(take_optional<std::string>(json::object(), "c", "name").value());
  EXPECT_EQ(take_optional<std::string>({{"name", "n"}, {"extra", 1}}, "c", "name").value(), "n");
  // The range follows the type asked for: the same number that is refused as a u32 page is taken
  // whole as a u64.
  EXPECT_EQ(take_optional<uint64_t>({{"topK", 4294967296ll}}, "c", "topK").value(), 4294967296ull);
}

TEST(CommandTable, BodiesThatLiveHere) {
  // Declared before the application, so it is destroyed after it and the folder outlasts
  // everything that may still use it.
  marrowby_lib::testing::TempHome home;
  Application app{AppHandle(nullptr)};
  EXPECT_EQ(error_of(app, "whisper_available", json::object()), "ok:true");
  // A key the command does not know is ignored, not refused.
  EXPECT_EQ(error_of(app, "current_session", {{"ignored", 1}}), "ok:null");
  // The path goes through json so that the expected text gets the same quotes and escapes as the
  // reply.
  EXPECT_EQ(error_of(app, "root_dir", json::object()),
            "ok:" + json(home.library_root().string()).dump());
}

TEST(CommandTable, LibraryCommandsPassThrough) {
  marrowby_lib::testing::TempHome home;
  Application app{AppHandle(nullptr)};
  // Operations' own messages reach the page unchanged.
  EXPECT_EQ(error_of(app, "read_events", json::object()), "no active session");
  // The bare 7 passes as an argument; the refusal comes from the operation itself, which is why it
  // does not begin with "invalid args".
  EXPECT_EQ(error_of(app, "append_event", {{"event", 7}}), "no active session");
  EXPECT_EQ(error_of(app, "export_json", json::object()), "no active session");

  const auto dir = home.library_root() / "Physics" / "Physics_2025-03-03_090507";
  std::filesystem::create_directories(dir);
  // Makes a bare folder the active session directly in the application's state, without
  // create_session or open_session. The same calls that failed above now have somewhere to write.
  app.state.session->set_active(dir);
  EXPECT_EQ(error_of(app, "append_event", {{"event", {{"timestamp_ms", 5}, {"t", "marker"}}}}),
            "ok:null");
  // An event need not be an object: a bare number is stored as a line of its own.
  EXPECT_EQ(error_of(app, "append_event", {{"event", 7}}), "ok:null");
  EXPECT_EQ(error_of(app, "read_events", json::object()),
            R"(ok:[{"t":"marker","timestamp_ms":5},7])");
  // One compact JSON value per line, each ended by a newline. The keys are in sorted order, "t"
  // before "timestamp_ms", though the call gave them the other way round.
  EXPECT_EQ(marrowby_lib::testing::read_file(dir / "events.jsonl"),
            "{\"t\":\"marker\",\"timestamp_ms\":5}\n7\n");

  EXPECT_EQ(error_of(app, "get_transcription_settings", json::object()),
            R"(ok:{"provider":"whisper"})");
  EXPECT_EQ(error_of(app, "set_transcription_provider", {{"provider", "openai"}}), "ok:null");
  EXPECT_NE(error_of(app, "set_transcription_provider", {{"provider", "whisper.cpp"}}), "ok:null");
  // Still the provider from the accepted call: the refused one in between changed nothing.
  EXPECT_EQ(error_of(app, "get_transcription_settings", json::object()),
            R"(ok:{"provider":"openai"})");
  // Pins only that an unknown host fails, not the wording.
  EXPECT_EQ(error_of(app, "install_mcp_connector", {{"hostId", "nope"}}).substr(0, 3) == "ok:",
            false);
}

TEST(CommandTable, SessionCommandsReplyWithRecordsInKeyOrder) {
  marrowby_lib::testing::TempHome home;
  Application app{AppHandle(nullptr)};
  // The spaces around the course are there to be trimmed, and the null name counts as not given,
  // yet the record still carries a "name" key.
  auto created =
      dispatch(app, "create_session",
               {{"course", " Physics "}, {"documentPaths", json::array()}, {"name", nullptr}});
  ASSERT_TRUE(created) << created.error();
  std::vector<std::string> keys;
  // Walks the reply in its stored order. A JSON object that sorts its keys would put "audio_file"
  // first, so this fails if the record is ever passed through one.
  for (auto it = created->begin(); it != created->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "course", "date", "created_at",
                                            "audio_file", "documents", "uuid", "name"}));
  EXPECT_EQ((*created)["course"], "Physics");
  const std::string id = (*created)["session_id"];

  EXPECT_EQ(error_of(app, "list_courses", json::object()), R"(ok:["Physics"])");
  auto listed = dispatch(app, "list_sessions", {{"course", "Physics"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ((*listed)[0].dump(), created->dump());
  // Creating a session also makes it the active one; nothing has opened it.
  EXPECT_EQ(error_of(app, "current_session", json::object()),
            "ok:" + json((home.library_root() / "Physics" / id).string()).dump());
  EXPECT_EQ(error_of(app, "open_session", {{"course", "Physics"}, {"sessionId", "a/x"}}),
            "session_id contains invalid character '/'");
  // The session deleted here is the one that is still active.
  EXPECT_EQ(error_of(app, "delete_session", {{"course", "Physics"}, {"sessionId", id}}), "ok:null");
  EXPECT_EQ(error_of(app, "list_sessions", {{"course", "Physics"}}), "ok:[]");
  // The answer depends on the machine, so only success is checked.
  EXPECT_EQ(error_of(app, "libreoffice_available", json::object()).substr(0, 3), "ok:");
}

// A NUL byte ends a path for the system: every command that takes one refuses it in words
// before anything is opened, made or shown, whatever comes after the NUL.
TEST(CommandTable, PathsHoldingANulByteAreRefusedInWords) {
  marrowby_lib::testing::TempHome home;
  Application app{AppHandle(nullptr)};
  // Built by count because a "\0" literal would be read as a C string and give an empty one.
  const std::string nul(1, '\0');
  const std::string physics = (home.library_root() / "Physics").string();
  std::filesystem::create_directories(physics);
  const auto dir = home.library_root() / "Physics" / "Physics_2025-03-03_090507";
  std::filesystem::create_directories(dir);
  // Up to the NUL this names the Physics folder, which exists. Code that handed the path to a
  // system call unchecked would act on that folder instead of failing.
  const std::string bad = physics + nul + "/../../x";
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // For create_session the good path comes first and the bad one second, so a check that stops at
  // the first element would be caught.
  const Case cases[] = {
      {"reveal_in_folder", {{"path", bad}}, "path"},
      {"import_audio", {{"sourcePath", bad}}, "sourcePath"},
      {"create_session",
       {{"course", "Physics"}, {"documentPaths", json::array({physics, bad})}, {"name", nullptr}},
       "documentPaths"},
      {"add_documents", {{"documentPaths", json::array({bad})}}, "documentPaths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Set anew for each case, so that a command which needs a session cannot fail for want of one
    // before it looks at the path.
    app.state.session->set_active(dir);
    // The message shows the NUL as the two characters \0 and repeats the part before it, hence the
    // same path twice among the arguments.
    EXPECT_EQ(error_of(app, c.command, c.args),
              fmt::format("invalid args `{}` for command `{}`: the path \"{}\\0/../../x\" holds a "
                          "NUL byte (after \"{}\"); no file can be named so",
                          c.key, c.command, physics, physics));
  }
  // Nothing was made: the course holds the one session it had.
  EXPECT_EQ(error_of(app, "list_courses", json::object()), R"(ok:["Physics"])");
  // Counts what lies in the course folder: a create_session that made its folder before checking
  // the paths would leave a second one.
  size_t folders = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(physics)) ++folders;
  EXPECT_EQ(folders, 1u);
  // Names are refused as well: a NUL in a course or session name names no folder.
  for (const auto& [command, args] : std::vector<std::pair<const char*, json>>{
           {"list_sessions", {{"course", "Physics" + nul + "/.."}}},
           {"open_session", {{"course", "Physics"}, {"sessionId", "Physics_2025" + nul + "/.."}}},
           {"delete_session", {{"course", "Physics" + nul}, {"sessionId", "x"}}}}) {
    const std::string got = error_of(app, command, args);
    EXPECT_NE(got.substr(0, 3), "ok:") << command;
  }
  // The delete_session call above, with its NUL right after "Physics", must not have reached the
  // real course.
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST(CommandTable, TranscriptionSlotCommands) {
  marrowby_lib::testing::TempHome home;
  Application app{AppHandle(nullptr)};
  // Stopping when nothing runs is a success, not an error.
  EXPECT_EQ(error_of(app, "stop_transcription", json::object()), "ok:null");
  EXPECT_EQ(error_of(app, "transcription_state", json::object()), "ok:null");
  // The session is checked before the model: this home has no model either, but that error appears
  // only below, once a session is active.
  EXPECT_EQ(error_of(app, "start_transcription", {{"backend", {{"whisper", nullptr}}}}),
            "no active session");
  const auto dir = home.library_root() / "C" / "s";
  std::filesystem::create_directories(dir);
  app.state.session->set_active(dir);
  ::unsetenv("MARROWBY_WHISPER_MODEL");
  // The environment variable is cleared just above so that a value from the shell running the
  // tests cannot change the outcome.
  EXPECT_EQ(
      error_of(app, "start_transcription", {{"backend", "whisper"}}),
      "No Whisper model found. Open Models\u2026 and download one (ggml-base.en.bin recommended).");
  // A start that failed leaves no transcription behind.
  EXPECT_EQ(error_of(app, "transcription_state", json::object()), "ok:null");
  // A token that no running transcription is waiting for is accepted without complaint.
  EXPECT_EQ(error_of(app, "clerk_token_response", {{"nonce", 5}, {"token", "t"}}), "ok:null");
}

TEST(CommandQueue, RunsInArrivalOrderOnOneThread) {
  Application app{AppHandle(nullptr)};
  std::vector<std::string> replies;
  std::mutex m;
  std::condition_variable cv;
  {
    // The callbacks refer to the vector, mutex and condition variable, so those are declared
    // outside this block and outlive the queue.
    marrowby_lib::commands::CommandQueue queue(app);
    for (const char* name : {"whisper_available", "Nope", "current_session"}) {
      // The name is captured by value because the loop variable moves on and the callback may run
      // later; the rest is shared by reference.
      queue.submit(name, json::object(), [&, name](marrowby_lib::commands::Reply r) {
        std::lock_guard lock(m);
        replies.push_back(std::string(name) + "=" + (r ? r->dump() : r.error()));
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    // The condition is tested before sleeping, so replies that came before this point are not
    // missed.
    cv.wait(lock, [&] { return replies.size() == 3; });
  }
  // The unknown command stands in the middle on purpose: its error takes its place in the order
  // and the call after it is still answered.
  EXPECT_EQ(replies,
            (std::vector<std::string>{"whisper_available=true", "Nope=unknown command `Nope`",
                                      "current_session=null"}));
}

}  // namespace
