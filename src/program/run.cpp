#include "run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/startup.h"

namespace marrowby_lib::shell {
extern const EmbeddedPageData kMarrowbyPage;
}

namespace marrowby_lib {

void run(const startup::RunOptions& options) {
  auto shell = std::make_unique<marrowby_lib::shell::gtk::GtkShell>();
  const int status = startup::run_with(
      *shell,
      [] {
        return marrowby_lib::shell::generate_context(marrowby_lib::shell::kMarrowbyPage,
                                                     marrowby_lib::shell::Hosts::from_build());
      },
      options);
  if (shell->restart_requested()) shell->start_again();
  std::fflush(stdout);
  std::fflush(stderr);
  // Asked to end by a signal, the program ends by that signal once its run has ended, as whoever
  // sent it expects (a shell then sees 128 + its number).
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    if (status != 128 + signal) continue;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  std::_Exit(status);
}

}  // namespace marrowby_lib
