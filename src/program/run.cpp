#include "run.h"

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

void run(const startup::ApplicationSetup& setup_application) {
  auto shell = std::make_unique<marrowby_lib::shell::gtk::GtkShell>();
  const int status = startup::run_with(
      *shell,
      [] {
        return marrowby_lib::shell::generate_context(marrowby_lib::shell::kMarrowbyPage,
                                                     marrowby_lib::shell::Hosts::from_build());
      },
      setup_application);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace marrowby_lib
