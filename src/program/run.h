#pragma once
// marrowby_lib::run: the desktop program's whole start-up with the GTK/WebKitGTK shell and the
// context generated from the embedded page (startup/startup.h); ends the process with the exit
// status (0 when the main window is destroyed, 101 when start-up fails).

namespace marrowby_lib {

[[noreturn]] void run();

}  // namespace marrowby_lib
