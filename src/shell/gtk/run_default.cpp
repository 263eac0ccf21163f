// The program's start-up: the GTK/WebKitGTK shell with the context generated from the embedded
// page.
#include <cstdlib>

#include "lib/run.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"

namespace marrowby_shell {
extern const EmbeddedPageData kMarrowbyPage;
}

namespace marrowby_lib {

void run() {
  auto shell = std::make_unique<marrowby_shell::gtk::GtkShell>();
  int status = run_with(*shell, [] {
    return marrowby_shell::generate_context(marrowby_shell::kMarrowbyPage,
                                            marrowby_shell::Hosts::from_build());
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace marrowby_lib
