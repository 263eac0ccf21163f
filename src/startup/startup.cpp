#include "startup/startup.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "audio/import/import_journal.h"
#include "audio/recorder/recorder.h"
#include "commands/commands.h"
#include "common/clock.h"
#include "common/one_shot.h"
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

// Ends the process with `status` should the end of the run outlast `bound`: what is still running
// is dropped there (the library's writes are atomic replacements and appends), and the run stays
// in the library's record, so that the next start looks over the library.
class EndWatch {
 public:
  EndWatch(std::chrono::milliseconds bound, int status)
      : thread_([this, bound, status] {
          if (ended_.wait_for(bound)) return;
          KESTROW_LOG_WARN("startup",
                           "Marrowby ended before the work still under way could finish (after {} "
                           "s); the next start looks over the library for what it left",
                           std::chrono::duration<double>(bound).count());
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(status);
        }) {}
  ~EndWatch() {
    ended_.send(true);
    thread_.join();
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

 private:
  common::OneShot<bool> ended_;
  std::thread thread_;  // last: started once the rest is there
};

// The end of the run, on the main thread once the shell's loop has stopped, within `bound`: the
// library no longer followed, the take finished, outside programs ended, the commands in hand
// finished and the queued ones dropped, the workers stopped and joined, and then, nothing being
// under way, the run out of the record.
void end_the_run(Managed& managed, std::chrono::milliseconds bound, int status) {
  const EndWatch watch(bound, status);
  // The library no longer followed (an update in hand finishes first).
  managed.follower.reset();
  // A take still running is finished first, so its audio file and log are complete.
  if (managed.app) audio::recorder::stop_recording_at_exit(managed.app->state);
  // Outside programs still converting for the program end with it (their commands then fail).
  process::end_running_groups();
  managed.queue.reset();
  // A transcription still running stops at its piece in hand; the capture threads are joined.
  managed.app.reset();
  if (managed.sweep) managed.sweep->end_run();
}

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
             const RunOptions& options) {
  set_log_level_from_environment();
  const ApplicationSetup& setup_application = options.setup_application;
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

  // A destroyed window stops the shell's loop, and the run ends after it (end_the_run): no window
  // event needs anything of its own.
  builder.on_window_event([](App&, const marrowby_lib::shell::WindowEvent&) {});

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
    managed.follower = std::make_unique<index::LibraryFollower>(
        managed.app->index,
        index::LibraryFollower::Options{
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

  // Another program holds the library folder now at the path: the follower writes nothing there
  // until this program holds it again.
  builder.on_library_lock([&managed](App&, bool held) {
    if (managed.follower) managed.follower->library_held(held);
  });

  builder.invoke_handler([&managed](App& app, const std::string& name, nlohmann::json args,
                                    marrowby_lib::shell::Responder respond) {
    if (!managed.queue) {
      respond(std::unexpected(std::string("the application is still starting")));
      return;
    }
    // The library's folder was moved or replaced under the window and another program holds the
    // one now at its path: nothing is read or written there any more.
    if (std::string lost = app.library_lost(); !lost.empty()) {
      respond(std::unexpected(std::move(lost)));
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
  status = setup_failure || !ran ? 101 : *ran;
  end_the_run(managed, options.end_bound, status);
  if (setup_failure) {
    print_line(fmt::format("failed to create Marrowby root: {}", *setup_failure));
  } else if (!ran) {
    print_line(fmt::format("error while running Marrowby: {}", ran.error()));
  }
  return status;
}

}  // namespace marrowby_lib::startup
