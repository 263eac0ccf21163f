#pragma once
// marrowby_lib::run: the desktop program's whole start-up with the GTK/WebKitGTK shell and the
// context generated from the embedded page, and its end (startup/startup.h); ends the process with
// the exit status (0 when the main window is closed, 101 when start-up fails), or, asked to end by
// SIGTERM, SIGHUP or SIGINT, by that signal once the run has ended. A page's restart starts the
// program again once it has ended. A test program of the window may hand options for the
// application (startup/startup.h); the desktop program hands none.
#include "startup/startup.h"

namespace marrowby_lib {

[[noreturn]] void run(const startup::RunOptions& options = {});

}  // namespace marrowby_lib
