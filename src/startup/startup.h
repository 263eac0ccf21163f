#pragma once
// Start-up of the desktop program after the program entry: registers the shell plugins in their
// fixed order, installs the window-event handler, the setup hook and the command handler, builds
// the shell context on a thread of its own with an 8 MiB stack, and runs the shell's event loop.
//
// Exit statuses: 0 when the main window is destroyed (the window-event handler ends the process);
// 101 when start-up fails, after one line on standard error saying why. marrowby_lib::run
// (program/run.h) runs it with the GTK/WebKitGTK shell.
#include <functional>
#include <memory>

#include "shell/shell.h"

namespace marrowby_lib::commands {
struct Application;
}

namespace marrowby_lib::startup {

using ContextFactory = std::function<std::shared_ptr<marrowby_lib::shell::Context>()>;

// The stack size of the context thread.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// What a test program sets in the application once it is made, before any command runs (its
// seams, commands.h); the desktop program sets nothing.
using ApplicationSetup = std::function<void(commands::Application&)>;

// The whole start-up over `builder`. `make_context` runs on the context thread. Returns the exit
// status when start-up fails (101, message printed) or 0 when the event loop ends by itself.
int run_with(marrowby_lib::shell::Builder& builder, const ContextFactory& make_context,
             const ApplicationSetup& setup_application = {});

}  // namespace marrowby_lib::startup
