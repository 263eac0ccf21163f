#pragma once
// marrowby_lib::run: the desktop program's whole start-up with the GTK/WebKitGTK shell and the
// context generated from the embedded page (startup/startup.h); ends the process with the exit
// status (0 when the main window is destroyed, 101 when start-up fails). A test program of the
// window may hand a setup for the application (startup/startup.h); the desktop program hands none.
#include "startup/startup.h"

namespace marrowby_lib {

[[noreturn]] void run(const startup::ApplicationSetup& setup_application = {});

}  // namespace marrowby_lib
