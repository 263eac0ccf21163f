// The start-up sequence over a fake shell: plugin order, the context thread, the setup hook with
// the library root, the window-event handler, a later launch and the routing of the page's
// commands.
#include "startup/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kestrow_common/logging.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/import/import_journal.h"
#include "commands/commands.h"
#include "common/open_below.h"
#include "index/library_follower.h"
#include "library_files/run_record.h"
#include "startup/log_level.h"
#include "state/app_handle.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::shell::App;
using marrowby_lib::shell::Context;
using marrowby_lib::shell::PluginKind;
using marrowby_lib::shell::WindowEvent;
using marrowby_lib::shell::WindowEventKind;
using ::testing::HasSubstr;

class FakeApp : public App {
 public:
  bool focus_result = true;
  std::vector<std::string> focused;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;

  bool focus_window(const std::string& label) override {
    focused.push_back(label);
    return focus_result;
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    emitted.emplace_back(event, payload);
    emitted_cv.notify_all();
  }
  std::condition_variable emitted_cv;
  // Waits (a minute at most, a guard against a hang) until `done` holds of what was emitted.
  bool wait_emitted(
      const std::function<bool(const std::vector<std::pair<std::string, nlohmann::json>>&)>& done) {
    std::unique_lock lock(mutex);
    return emitted_cv.wait_for(lock, std::chrono::minutes(1), [&] { return done(emitted); });
  }
  std::vector<int> exits;
  int restarts = 0;
  void exit(int status) override { exits.push_back(status); }
  void restart() override { ++restarts; }
  std::string lost;  // what library_lost() answers
  std::string library_lost() override { return lost; }
};

// Records what the start-up registers; `run` calls the setup hook and then the test's loop body.
class FakeBuilder : public marrowby_lib::shell::Builder {
 public:
  std::vector<marrowby_lib::shell::Plugin> plugins;
  marrowby_lib::shell::WindowEventHandler window_handler;
  marrowby_lib::shell::SetupHook setup_hook;
  marrowby_lib::shell::CommandHandler command_handler;
  marrowby_lib::shell::LibraryLockHandler library_lock_handler;
  std::shared_ptr<Context> received;
  bool ran = false;
  std::optional<std::string> run_error;
  int status = 0;  // what the loop ends with
  std::function<void(FakeBuilder&)> loop;
  FakeApp app;

  void plugin(marrowby_lib::shell::Plugin p) override { plugins.push_back(std::move(p)); }
  void on_window_event(marrowby_lib::shell::WindowEventHandler h) override {
    window_handler = std::move(h);
  }
  void setup(marrowby_lib::shell::SetupHook h) override { setup_hook = std::move(h); }
  void on_library_lock(marrowby_lib::shell::LibraryLockHandler h) override {
    library_lock_handler = std::move(h);
  }
  void invoke_handler(marrowby_lib::shell::CommandHandler h) override {
    command_handler = std::move(h);
  }

  std::expected<int, std::string> run(std::shared_ptr<Context> context) override {
    ran = true;
    received = std::move(context);
    if (run_error) return std::unexpected(*run_error);
    if (auto set = setup_hook(app); !set) return std::unexpected(set.error());
    if (loop) loop(*this);
    return status;
  }

  // Calls a command the way the shell does and waits for its answer.
  marrowby_lib::commands::Reply call(const std::string& name,
                                     nlohmann::json args = nlohmann::json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<marrowby_lib::commands::Reply> reply;
    command_handler(app, name, std::move(args), [&](marrowby_lib::commands::Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    return *reply;
  }
};

// A context value for the fake: any non-null pointer will do, the start-up only passes it on.
std::shared_ptr<Context> tagged_context(int tag) {
  auto holder = std::make_shared<int>(tag);
  return std::shared_ptr<Context>(holder, reinterpret_cast<Context*>(holder.get()));
}

marrowby_lib::startup::ContextFactory simple_factory() {
  return [] { return tagged_context(7); };
}

TEST(RunStartup, RegistersTheElevenPluginsInTheirFixedOrder) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);

  const std::vector<PluginKind> expected = {PluginKind::single_instance,
                                            PluginKind::deep_link,
                                            PluginKind::opener,
                                            PluginKind::updater,
                                            PluginKind::process,
                                            PluginKind::fs,
                                            PluginKind::dialog,
                                            PluginKind::global_shortcut,
                                            PluginKind::http,
                                            PluginKind::store,
                                            PluginKind::clerk};
  std::vector<PluginKind> got;
  for (const auto& p : builder.plugins) got.push_back(p.kind);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(builder.plugins[0].on_second_instance != nullptr);
  EXPECT_TRUE(builder.plugins[2].open_clicked_links);
  EXPECT_TRUE(builder.plugins[10].persist_in_store);
  EXPECT_TRUE(builder.window_handler && builder.setup_hook && builder.command_handler);
}

TEST(LogLevel, WarningsUnlessTheEnvironmentAsksForMore) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {nullptr, spdlog::level::warn},   {"", spdlog::level::warn},
      {"info", spdlog::level::info},    {"INFO", spdlog::level::info},
      {"debug", spdlog::level::debug},  {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},      {"loud", spdlog::level::warn},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(marrowby_lib::startup::log_level_of(value), level) << (value ? value : "(unset)");
  }
}

// Every start printed the engine's info lines ("save metas", "Garbage collect", ...) into the
// terminal; a start leaves them out unless MARROWBY_LOG asks for them.
TEST(RunStartup, TheEnginesInfoLinesReachTheTerminalOnlyWhenAskedFor) {
  marrowby_lib::testing::TempHome home;
  spdlog::logger& engine = kestrow_common::logging::logger("kestrow::indexer::segment_updater");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"info", true}, {"error", false}};
  for (const auto& [asked, info_shown] : cases) {
    SCOPED_TRACE(asked.value_or("(unset)"));
    marrowby_lib::testing::ScopedEnv env(marrowby_lib::startup::kLogLevelVariable, asked);
    FakeBuilder builder;
    ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
    EXPECT_EQ(engine.should_log(spdlog::level::info), info_shown);
    EXPECT_EQ(engine.should_log(spdlog::level::warn), asked != "error");
    EXPECT_TRUE(engine.should_log(spdlog::level::err));
  }
  kestrow_common::logging::set_level(spdlog::level::info);
}

TEST(RunStartup, BuildsTheContextOnANamedThreadWithAnEightMebibyteStack) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  std::thread::id main_id = std::this_thread::get_id();
  std::thread::id ctx_id;
  size_t stack = 0;
  char name[32] = {};
  auto factory = [&] {
    ctx_id = std::this_thread::get_id();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return tagged_context(42);
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, factory), 0);
  EXPECT_NE(ctx_id, main_id);
  EXPECT_GE(stack, marrowby_lib::startup::kContextThreadStack);
  EXPECT_THAT(std::string(name), HasSubstr("context"));
  ASSERT_TRUE(builder.received);
  EXPECT_EQ(*reinterpret_cast<int*>(builder.received.get()), 42);
}

TEST(RunStartup, AbnormalEndOfTheContextThreadStopsWith101BeforeTheShellRuns) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  ::testing::internal::CaptureStderr();
  int status = marrowby_lib::startup::run_with(
      builder, []() -> std::shared_ptr<Context> { throw std::runtime_error("bad version"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_FALSE(builder.ran);
  EXPECT_THAT(err, HasSubstr("generated application context failed abnormally"));
}

TEST(RunStartup, LibraryRootIsCreatedOrAnExistingOneAccepted) {
  for (bool exists_before : {false, true}) {
    marrowby_lib::testing::TempHome home;
    if (exists_before) std::filesystem::create_directories(home.library_root());
    FakeBuilder builder;
    bool loop_ran = false;
    builder.loop = [&](FakeBuilder&) { loop_ran = true; };
    EXPECT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0) << exists_before;
    EXPECT_TRUE(loop_ran);
    EXPECT_TRUE(std::filesystem::is_directory(home.library_root()));
  }
}

// What an interrupted run left, proven its by its marks, goes while the window runs (the walk
// never holds the start-up): a session it was creating, and an audio import it had swapped in but
// not yet archived the earlier take of. What carries no such mark stays, whatever its name. Once
// this run ends, it is out of the library's record, and the interrupted one is marked swept.
TEST(RunStartup, WhatAnInterruptedRunLeftGoesWhileTheWindowRuns) {
  namespace fs = std::filesystem;
  namespace lf = marrowby_lib::library_files;
  using marrowby_lib::testing::read_file;
  using marrowby_lib::testing::write_file;
  marrowby_lib::testing::TempHome home;
  const std::string ended = "00000000000000e1";
  const fs::path root = home.library_root();
  const fs::path course = root / "Physics";
  fs::create_directories(root);
  {
    auto folder = marrowby_lib::common::open_base_folder(root);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(lf::write_run_record(folder->get(), lf::RunRecord{{{ended, false}}}));
  }
  const fs::path staging = course / ".creating-Physics_2025-03-03_090507";
  write_file(staging / ".marrowby-staging.json",
             R"({"written_by":"Marrowby","run":")" + ended +
                 R"(","session_id":"Physics_2025-03-03_090507","files":["deck.pdf"]})");
  write_file(staging / "deck.pdf", "%PDF");
  const auto record = [](const std::string& id) {
    return R"({"session_id":")" + id +
           R"(","course":"Physics","date":"2025-03-02","created_at":"2025-03-02T09:00:00+01:00",)"
           R"("audio_file":"audio.wav"})";
  };
  // Swapped: audio.wav is the new audio, the earlier take is under the scratch file's name.
  const fs::path session = course / "Physics_2025-03-02_090000";
  write_file(session / "session.json", record("Physics_2025-03-02_090000"));
  write_file(session / "audio.wav", "the imported audio");
  write_file(session / "audio.import.tmp.wav", "the earlier take");
  {
    const auto id = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      return marrowby_lib::audio::import::FileIdentity{static_cast<uint64_t>(st.st_dev),
                                                       static_cast<uint64_t>(st.st_ino)};
    };
    auto folder = marrowby_lib::common::open_base_folder(session);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(marrowby_lib::audio::import::write_journal(
        folder->get(), {ended, "audio.import.tmp.wav", id(session / "audio.wav"),
                        id(session / "audio.import.tmp.wav")}));
  }
  // The user's.
  write_file(course / ".creating-ideas" / "draft.txt", "mine");
  const fs::path other = course / "Physics_2025-03-04_090000";
  write_file(other / "session.json", record("Physics_2025-03-04_090000"));
  write_file(other / "audio.import.tmp.wav", "mine too");
  const auto users = marrowby_lib::testing::snapshot(other);

  FakeBuilder builder;
  bool swept = false;
  const auto recorded = [&] {
    auto folder = marrowby_lib::common::open_base_folder(root);
    return folder ? lf::read_run_record(folder->get()) : std::nullopt;
  };
  builder.loop = [&](FakeBuilder&) {
    // Until the walk has been over the whole library, as its record then says.
    swept = marrowby_lib::testing::eventually([&] {
      const auto r = recorded();
      return r && !r->runs.empty() && r->runs[0].token == ended && r->runs[0].swept;
    });
  };

  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  ASSERT_TRUE(swept);
  std::set<std::string> names;
  std::string archived;
  for (const auto& e : fs::directory_iterator(session)) {
    const std::string name = e.path().filename().string();
    names.insert(name.starts_with("audio_") ? "audio_<time>.wav" : name);
    if (name.starts_with("audio_")) archived = read_file(e.path());
  }
  EXPECT_EQ(names, (std::set<std::string>{"audio.wav", "audio_<time>.wav", "session.json"}));
  EXPECT_EQ(read_file(session / "audio.wav"), "the imported audio");
  EXPECT_EQ(archived, "the earlier take");
  EXPECT_EQ(read_file(course / ".creating-ideas" / "draft.txt"), "mine");
  EXPECT_EQ(marrowby_lib::testing::snapshot(other), users);
  EXPECT_EQ(recorded(), (lf::RunRecord{{{ended, true}}}));
}

TEST(RunStartup, PlainFileInPlaceOfTheRootStopsStartUpWith101) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::write_file(home.library_root(), "not a folder");
  FakeBuilder builder;
  bool loop_ran = false;
  builder.loop = [&](FakeBuilder&) { loop_ran = true; };
  ::testing::internal::CaptureStderr();
  int status = marrowby_lib::startup::run_with(builder, simple_factory());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_FALSE(loop_ran);
  EXPECT_THAT(err, HasSubstr("failed to create Marrowby root"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("error while running Marrowby")));
}

TEST(RunStartup, ShellFailureIsReportedAsErrorWhileRunning) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  builder.run_error = "no display";
  ::testing::internal::CaptureStderr();
  int status = marrowby_lib::startup::run_with(builder, simple_factory());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_THAT(err, HasSubstr("error while running Marrowby: no display"));
}

// No window event ends anything by itself, the destroyed one included: the run ends once the
// shell's loop has stopped.
TEST(RunStartup, NoWindowEventEndsTheProgramByItself) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  builder.loop = [&](FakeBuilder& b) {
    for (auto kind :
         {WindowEventKind::close_requested, WindowEventKind::resized, WindowEventKind::moved,
          WindowEventKind::focused, WindowEventKind::other, WindowEventKind::destroyed}) {
      b.window_handler(b.app, WindowEvent{"main", kind});
    }
    // The application still answers: nothing has ended yet.
    EXPECT_TRUE(b.call("current_session").has_value());
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  EXPECT_TRUE(builder.app.exits.empty());
}

// A rebuild that waits at its first progress report until the gate opens (never, unless opened).
struct HeldRebuild {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  std::optional<marrowby_lib::commands::Reply> reply;

  marrowby_lib::startup::ApplicationSetup setup() {
    return [this](marrowby_lib::commands::Application& app) {
      app.rebuild_progress = [this] {
        return [this](const marrowby_lib::index::BuildProgress&) {
          std::unique_lock lock(mutex);
          reached = true;
          cv.notify_all();
          cv.wait(lock, [this] { return open; });
        };
      };
    };
  }
  // Starts the rebuild as the page does and waits until it is held at the gate.
  void start(FakeBuilder& b) {
    b.command_handler(b.app, "build_search_index", nlohmann::json::object(),
                      [this](marrowby_lib::commands::Reply r) {
                        std::lock_guard lock(mutex);
                        reply = std::move(r);
                      });
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return reached; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

std::optional<marrowby_lib::library_files::RunRecord> recorded_runs(
    const std::filesystem::path& root) {
  auto folder = marrowby_lib::common::open_base_folder(root);
  return folder ? marrowby_lib::library_files::read_run_record(folder->get()) : std::nullopt;
}

// However the shell's loop ended (the window closed, the page's exit, a signal to end), a command
// in hand at the end finishes before the program ends, and the run goes out of the library's
// record once it has: the next start finds no run to walk the library for. The program ends with
// the loop's status.
TEST(RunStartup, TheRunEndsAfterTheCommandInHandWithTheLoopsStatus) {
  for (const int status : {0, 128 + SIGTERM, 128 + SIGHUP, 128 + SIGINT, 3}) {
    SCOPED_TRACE(status);
    marrowby_lib::testing::TempHome home;
    FakeBuilder builder;
    builder.status = status;
    HeldRebuild rebuild;
    std::atomic<bool> loop_ended = false;
    builder.loop = [&](FakeBuilder& b) {
      rebuild.start(b);
      const auto during = recorded_runs(home.library_root());
      ASSERT_TRUE(during);
      EXPECT_EQ(during->runs.size(), 1u);
      EXPECT_TRUE(during->has_unswept());
      loop_ended = true;
    };
    // The gate opens once the loop has stopped: the rebuild is in hand when the end begins.
    std::thread opener([&] {
      EXPECT_TRUE(marrowby_lib::testing::eventually([&] { return loop_ended.load(); }));
      rebuild.let_go();
    });
    const int ended = marrowby_lib::startup::run_with(
        builder, simple_factory(),
        {.setup_application = rebuild.setup(), .end_bound = marrowby_lib::testing::kLastGuard});
    opener.join();
    EXPECT_EQ(ended, status);
    {
      std::lock_guard lock(rebuild.mutex);
      ASSERT_TRUE(rebuild.reply.has_value()) << "the rebuild was cut";
      EXPECT_TRUE(rebuild.reply->has_value()) << rebuild.reply->error();
    }
    EXPECT_EQ(recorded_runs(home.library_root()), marrowby_lib::library_files::RunRecord{});
  }
}

// A command that outlasts the end's bound is dropped as the process ends with the loop's status:
// the run stays in the record, unswept, so the next start walks the library for what it left.
TEST(RunStartup, ACommandThatOutlastsTheEndsBoundIsDroppedAndTheNextStartSweeps) {
  marrowby_lib::testing::TempHome home;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    FakeBuilder builder;
    builder.status = 128 + SIGTERM;
    HeldRebuild rebuild;  // never let go
    builder.loop = [&](FakeBuilder& b) { rebuild.start(b); };
    (void)marrowby_lib::startup::run_with(
        builder, simple_factory(),
        {.setup_application = rebuild.setup(), .end_bound = std::chrono::milliseconds(200)});
    ::_exit(99);  // the end waited past its bound
  }
  ::close(err[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(err[0]);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 128 + SIGTERM);
  EXPECT_THAT(said, HasSubstr("the next start looks over the library"));
  const auto left = recorded_runs(home.library_root());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->runs.size(), 1u);
  EXPECT_FALSE(left->runs[0].swept);

  // The next start walks the library for it, and marks it swept.
  FakeBuilder next;
  bool swept = false;
  next.loop = [&](FakeBuilder&) {
    swept = marrowby_lib::testing::eventually([&] {
      const auto r = recorded_runs(home.library_root());
      return r && !r->runs.empty() && r->runs[0].token == left->runs[0].token && r->runs[0].swept;
    });
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(next, simple_factory()), 0);
  EXPECT_TRUE(swept);
}

TEST(RunStartup, LaterLaunchFocusesMainWhateverItsArgumentsAndIgnoresFailure) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  auto& cb = builder.plugins[0].on_second_instance;
  cb(builder.app, {"marrowby", "--foo", "marrowby://open"}, "/tmp");
  builder.app.focus_result = false;
  EXPECT_NO_THROW(cb(builder.app, {}, ""));
  EXPECT_EQ(builder.app.focused, (std::vector<std::string>{"main", "main"}));
}

TEST(RunStartup, PageCommandsGoThroughTheCommandTableInArrivalOrder) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  std::vector<marrowby_lib::commands::Reply> replies;
  builder.loop = [&](FakeBuilder& b) {
    replies.push_back(b.call("current_session"));
    replies.push_back(b.call("recording_state"));
    replies.push_back(b.call("no_such_command"));
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  ASSERT_EQ(replies.size(), 3u);

  // The same answers as the command table gives on a freshly started application.
  marrowby_lib::commands::Application fresh(
      marrowby_lib::state::AppHandle([](const std::string&, const nlohmann::json&) {}));
  EXPECT_EQ(replies[0],
            marrowby_lib::commands::dispatch(fresh, "current_session", nlohmann::json::object()));
  ASSERT_TRUE(replies[1].has_value());
  EXPECT_EQ(
      replies[1]->dump(),
      marrowby_lib::commands::dispatch(fresh, "recording_state", nlohmann::json::object())->dump());
  ASSERT_FALSE(replies[2].has_value());
  EXPECT_EQ(replies[2].error(), "unknown command `no_such_command`");
}

// While another program holds the folder now at the library's path, no command reaches the
// library: each is answered with the words why; once the folder is this program's again, they run.
TEST(RunStartup, NoCommandReachesALibraryAnotherProgramHoldsNow) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  const std::string lost =
      "Another Marrowby window works on the library " + home.library_root().string() + " now";
  std::vector<marrowby_lib::commands::Reply> replies;
  builder.loop = [&](FakeBuilder& b) {
    b.app.lost = lost;
    replies.push_back(b.call(
        "create_session",
        {{"course", "Physics"}, {"documentPaths", nlohmann::json::array()}, {"name", nullptr}}));
    replies.push_back(b.call("list_courses"));
    b.app.lost.clear();
    replies.push_back(b.call("list_courses"));
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], marrowby_lib::commands::Reply(std::unexpected(lost)));
  EXPECT_EQ(replies[1], marrowby_lib::commands::Reply(std::unexpected(lost)));
  EXPECT_FALSE(std::filesystem::exists(home.library_root() / "Physics"));
  ASSERT_TRUE(replies[2].has_value());
  EXPECT_EQ(replies[2]->dump(), "[]");
}

// Every file of the library's index, by its path within it, with its bytes.
std::map<std::string, std::string> index_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / ".index")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

size_t count_events(const std::vector<std::pair<std::string, nlohmann::json>>& emitted,
                    const std::string& event, const std::string& key, const nlohmann::json& value) {
  return static_cast<size_t>(std::count_if(emitted.begin(), emitted.end(), [&](const auto& e) {
    return e.first == event && e.second.value(key, nlohmann::json()) == value;
  }));
}

// While the shell says another program holds the library folder now at the path, the window's
// follower of the library writes nothing into the index there, however the library changes; told
// that the folder is this program's again, it brings the index up to date.
TEST(RunStartup, TheIndexIsNotWrittenWhileAnotherProgramHoldsTheLibrary) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  const auto root = home.library_root();
  const auto session_with = [&](const std::string& id, const std::string& text) {
    marrowby_lib::testing::write_file(root / "Physics" / id / "session.json",
                                      nlohmann::json{{"date", "2025-03-03"}}.dump());
    marrowby_lib::testing::write_file(
        root / "Physics" / id / "events.jsonl",
        nlohmann::json{{"t", "transcript"}, {"text", text}, {"timestamp_ms", 1000}}.dump() + "\n");
  };
  std::map<std::string, std::string> before, while_lost;
  bool held_back = false, updated = false;
  builder.loop = [&](FakeBuilder& b) {
    session_with("s1", "entropy never decreases");
    auto built = b.call("build_search_index");
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(b.app.wait_emitted([](const auto& e) {
      return count_events(e, marrowby_lib::index::kLibraryChangedEvent, "behind", 0) > 0;
    }));
    before = index_files(root);

    b.app.lost = "Another Marrowby window works on the library " + root.string() + " now";
    b.library_lock_handler(b.app, false);
    session_with("s2", "kittiwakes nest on cliffs");
    // Until the update due is said held back, or (written all the same) an update has ended.
    ASSERT_TRUE(b.app.wait_emitted([](const auto& e) {
      return count_events(e, marrowby_lib::index::kLibraryChangedEvent, "held_back", true) > 0 ||
             count_events(e, marrowby_lib::index::kProgressEvent, "label", "done") >= 2;
    }));
    while_lost = index_files(root);
    {
      std::lock_guard lock(b.app.mutex);
      held_back = count_events(b.app.emitted, marrowby_lib::index::kLibraryChangedEvent,
                               "held_back", true) > 0;
    }

    b.app.lost.clear();
    b.library_lock_handler(b.app, true);
    updated = b.app.wait_emitted([](const auto& e) {
      return count_events(e, marrowby_lib::index::kProgressEvent, "label", "done") >= 2;
    });
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(while_lost, before) << "the index written while another program held the library";
  ASSERT_TRUE(held_back) << "the update due said held back";
  ASSERT_TRUE(updated) << "the update once the library is held again";
  EXPECT_NE(index_files(root), before);
}

// A test program's setup is handed the application the page's commands then run on: the rebuild a
// page command starts reports to the sink set there, after the page.
TEST(RunStartup, TheApplicationSetupIsWhatThePagesCommandsRunOn) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  int setups = 0;
  std::vector<std::string> reported;  // labels, as the rebuild's own sink got them
  std::mutex reported_mutex;
  size_t page_events_at_first = 0;
  builder.loop = [&](FakeBuilder& b) {
    auto built = b.call("build_search_index");
    EXPECT_TRUE(built.has_value()) << built.error();
  };
  const auto setup = [&](marrowby_lib::commands::Application& app) {
    ++setups;
    app.rebuild_progress = [&] {
      return [&](const marrowby_lib::index::BuildProgress& p) {
        std::lock_guard lock(reported_mutex);
        if (reported.empty()) {
          std::lock_guard page(builder.app.mutex);
          // The rebuild's own progress, not what else the program tells the page meanwhile.
          page_events_at_first = static_cast<size_t>(std::count_if(
              builder.app.emitted.begin(), builder.app.emitted.end(),
              [](const auto& e) { return e.first == marrowby_lib::index::kProgressEvent; }));
        }
        reported.push_back(p.label);
      };
    };
  };
  ASSERT_EQ(
      marrowby_lib::startup::run_with(builder, simple_factory(), {.setup_application = setup}), 0);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(reported, (std::vector<std::string>{"starting", "done"})) << "an empty library";
  EXPECT_EQ(page_events_at_first, 1u);
}

TEST(RunStartup, CommandRepliesArriveInSubmissionOrder) {
  marrowby_lib::testing::TempHome home;
  FakeBuilder builder;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  builder.loop = [&](FakeBuilder& b) {
    for (int i = 0; i < 20; ++i) {
      b.command_handler(b.app, "current_session", nlohmann::json::object(),
                        [&, i](marrowby_lib::commands::Reply) {
                          std::lock_guard lock(m);
                          order.push_back(i);
                          cv.notify_one();
                        });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return order.size() == 20; });
  };
  ASSERT_EQ(marrowby_lib::startup::run_with(builder, simple_factory()), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
