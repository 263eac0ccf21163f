#pragma once
// Start-up of the desktop program after the program entry: registers the shell plugins in their
// fixed order, installs the window-event handler, the setup hook and the command handler, builds
// the shell context on a thread of its own with an 8 MiB stack, runs the shell's event loop, and
// ends the run when the loop stops.
//
// The end, however the loop stopped (the window closed, the page's exit, a signal to end): a take
// still recording is finished, outside programs still converting are ended, the commands in hand
// are finished and those still queued dropped, the transcription and every other worker stopped
// and joined, and the run goes out of the library's run record (the next start then walks nothing).
// All of that within a bound: what is still running then is dropped as the process ends (the
// library's writes are atomic replacements and appends, so nothing is left half-written), and the
// run stays in the record, so that the next start looks over the library as after a kill.
//
// Exit statuses: what the shell's loop ended with (0 when the main window was closed, 128 + the
// signal's number for a signal to end); 101 when start-up fails, after one line on standard error
// saying why. marrowby_lib::run (program/run.h) runs it with the GTK/WebKitGTK shell.
#include <chrono>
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

// How long the end may take before what is still running is dropped.
inline constexpr std::chrono::milliseconds kEndBound{10000};

struct RunOptions {
  ApplicationSetup setup_application;
  std::chrono::milliseconds end_bound = kEndBound;
};

// The whole start-up over `builder`, and the end. `make_context` runs on the context thread.
// Returns the exit status: 101 when start-up fails (message printed), else the status the shell's
// loop ended with, once the run has ended. When the end outlasts its bound, the process ends there
// with that status, the run left in the record.
int run_with(marrowby_lib::shell::Builder& builder, const ContextFactory& make_context,
             const RunOptions& options = {});

}  // namespace marrowby_lib::startup
