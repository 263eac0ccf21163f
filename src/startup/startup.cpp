#include "startup/startup.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "audio/import/import_journal.h"
#include "audio/recorder/recorder.h"
#include "commands/commands.h"
#include "common/clock.h"
#include "index/build_progress.h"
#include "index/library_follower.h"
#include "paths/paths.h"
#include "process/child_process.h"
#include "session/leftovers.h"
#include "startup/log_level.h"

namespace marrowby_lib::startup {
namespace {

using marrowby_lib::shell::App;
using marrowby_lib::shell::Plugin;
using marrowby_lib::shell::PluginKind;

Plugin plugin_of(PluginKind kind) {
  Plugin p;
  p.kind = kind;
  return p;
}

// Why start-up stopped: one line on standard error, through the logging facade.
void print_line(const std::string& line) { KESTROW_LOG_ERROR("startup", "{}", line); }

// What the setup hook registers: the sweep of what interrupted runs left, the application
// (AppState, and TokenWaiters in its handle) and the command queue with its lanes. Declared in
// destruction order: the queue goes first, then the application, then the sweep's walk is stopped.
struct Managed {
  std::unique_ptr<session::LeftoverSweep> sweep;
  std::unique_ptr<commands::Application> app;
  std::unique_ptr<commands::CommandQueue> queue;
  std::unique_ptr<index::LibraryFollower> follower;
};

struct ContextJob {
  const ContextFactory* factory = nullptr;
  std::shared_ptr<marrowby_lib::shell::Context> context;
  bool failed = false;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  ::pthread_setname_np(::pthread_self(), "gen-context");
  try {
    job->context = (*job->factory)();
    if (!job->context) {
      job->failed = true;
      job->failure = "no context was produced";
    }
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it. Sets `status` on failure.
std::shared_ptr<marrowby_lib::shell::Context> build_context(const ContextFactory& factory,
                                                            int& status) {
  ContextJob job;
  job.factory = &factory;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = ::pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, context_thread_main, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    print_line(fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                           std::strerror(rc), rc));
    status = 101;
    return nullptr;
  }
  ::pthread_join(thread, nullptr);
  if (job.failed) {
    print_line(
        fmt::format("the thread creating the generated application context failed abnormally: {}",
                    job.failure));
    status = 101;
    return nullptr;
  }
  return std::move(job.context);
}

}  // namespace

int run_with(marrowby_lib::shell::Builder& builder, const ContextFactory& make_context,
             const ApplicationSetup& setup_application) {
  set_log_level_from_environment();
  Managed managed;
  std::optional<std::string> setup_failure;

  Plugin single = plugin_of(PluginKind::single_instance);
  single.on_second_instance = [](App& app, const std::vector<std::string>&, const std::string&) {
    // The later launch's arguments are not used; a failed focus request is ignored.
    (void)app.focus_window("main");
  };
  builder.plugin(std::move(single));
  builder.plugin(plugin_of(PluginKind::deep_link));
  Plugin opener = plugin_of(PluginKind::opener);
  opener.open_clicked_links = true;
  builder.plugin(std::move(opener));
  builder.plugin(plugin_of(PluginKind::updater));
  builder.plugin(plugin_of(PluginKind::process));
  builder.plugin(plugin_of(PluginKind::fs));
  builder.plugin(plugin_of(PluginKind::dialog));
  builder.plugin(plugin_of(PluginKind::global_shortcut));
  builder.plugin(plugin_of(PluginKind::http));
  builder.plugin(plugin_of(PluginKind::store));
  // The publishable key is a build setting of the shell (left empty here, filled in by the shell).
  Plugin clerk = plugin_of(PluginKind::clerk);
  clerk.persist_in_store = true;
  builder.plugin(std::move(clerk));

  builder.on_window_event([&managed](App& app, const marrowby_lib::shell::WindowEvent& event) {
    if (event.kind != marrowby_lib::shell::WindowEventKind::destroyed) return;
    // A take still running is finished first, so its audio file and log are complete.
    if (managed.app) audio::recorder::stop_recording_at_exit(managed.app->state);
    // Outside programs still converting for the program end with it.
    process::end_running_groups();
    app.exit(0);
  });

  builder.setup([&managed, &setup_failure,
                 &setup_application](App& app) -> std::expected<void, std::string> {
    auto root = paths::ensure_root_dir();
    if (!root) {
      setup_failure = root.error();
      return std::unexpected(fmt::format("failed to create Marrowby root: {}", root.error()));
    }
    // What an earlier run left when it was killed half-way (this program holds the library now)
    // goes on a thread of its own: the window never waits for the walk over the library. An audio
    // import of an interrupted run is finished or undone there too.
    session::SweepOptions sweep;
    sweep.per_session = [](int session_folder, const session::EndedRun& ended_run) {
      (void)audio::import::repair_interrupted_import(session_folder, ended_run,
                                                     *marrowby_lib::common::shared_system_clock());
    };
    managed.sweep = session::LeftoverSweep::start(std::move(sweep));
    App* shell_app = &app;
    managed.app = std::make_unique<commands::Application>(
        state::AppHandle([shell_app](const std::string& event, const nlohmann::json& payload) {
          shell_app->emit(event, payload);
        }));
    if (setup_application) setup_application(*managed.app);
    managed.queue = std::make_unique<commands::CommandQueue>(*managed.app);
    // What changes in the library, whoever changes it, is listed again and taken into the index.
    const state::AppHandle& handle = managed.app->handle;
    managed.follower = std::make_unique<index::LibraryFollower>(index::LibraryFollower::Options{
        .on_news =
            [&handle](const index::LibraryNews& news) {
              handle.emit(index::kLibraryChangedEvent, index::news_payload(news));
            },
        .progress =
            [&handle](const index::BuildProgress& p) {
              handle.emit(index::kProgressEvent, index::progress_payload(p));
            },
        .clock = managed.app->state.clock});
    return {};
  });

  builder.invoke_handler([&managed](App&, const std::string& name, nlohmann::json args,
                                    marrowby_lib::shell::Responder respond) {
    if (!managed.queue) {
      respond(std::unexpected(std::string("the application is still starting")));
      return;
    }
    if (!commands::is_command(name)) {
      respond(commands::dispatch(*managed.app, name, args));
      return;
    }
    managed.queue->submit(
        name, std::move(args),
        [respond = std::move(respond)](commands::Reply reply) { respond(std::move(reply)); });
  });

  int status = 0;
  auto context = build_context(make_context, status);
  if (!context) return status;

  auto ran = builder.run(std::move(context));
  // The run ends: the library no longer followed, its commands finished or dropped, and then,
  // nothing being under way, the run goes out of the library's record.
  managed.follower.reset();
  managed.queue.reset();
  if (managed.sweep) managed.sweep->end_run();
  if (setup_failure) {
    print_line(fmt::format("failed to create Marrowby root: {}", *setup_failure));
    return 101;
  }
  if (!ran) {
    print_line(fmt::format("error while running Marrowby: {}", ran.error()));
    return 101;
  }
  return 0;
}

}  // namespace marrowby_lib::startup
