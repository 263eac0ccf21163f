#pragma once
// The platform-neutral window shell as the start-up sees it: a builder that takes the plugins in
// registration order, a window-event handler, a setup hook and a command handler, and then runs the
// event loop with a shell context. The GTK/WebKitGTK implementation lives in gtk/; tests use a
// fake.
//
// Threads: every hook is called on the main (event-loop) thread. `App::emit` and a `Responder` may
// be called from any thread; the shell carries them over to the main thread itself.
//
// Ends: the event loop stops when the main window is closed, when the page asks the program to end
// (App::exit), or when the process is asked to end by SIGTERM (a logout), SIGHUP or SIGINT, which
// the shell takes on its event loop; the window goes at once, and Builder::run returns the status
// the program is to end with. What the program still has under way is then ended by the caller.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace marrowby_lib::shell {

// The generated shell context (context.h); opaque to the start-up. Held by shared pointer so that
// code which only passes it on needs no complete type.
struct Context;

// The shell plugins, in the order the start-up registers them.
enum class PluginKind {
  single_instance,
  deep_link,
  opener,
  updater,
  process,
  fs,
  dialog,
  global_shortcut,
  http,
  store,
  clerk,
};

inline const char* plugin_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::single_instance:
      return "single-instance";
    case PluginKind::deep_link:
      return "deep-link";
    case PluginKind::opener:
      return "opener";
    case PluginKind::updater:
      return "updater";
    case PluginKind::process:
      return "process";
    case PluginKind::fs:
      return "fs";
    case PluginKind::dialog:
      return "dialog";
    case PluginKind::global_shortcut:
      return "global-shortcut";
    case PluginKind::http:
      return "http";
    case PluginKind::store:
      return "store";
    case PluginKind::clerk:
      return "clerk";
  }
  return "?";
}

class App;

// A later launch: its arguments and working folder.
using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct Plugin {
  PluginKind kind = PluginKind::single_instance;
  // single_instance: called in the running instance when the program is started again.
  SecondInstanceCallback on_second_instance;
  // opener: open links clicked in the page (http, https, mailto, tel; target _blank or Ctrl/Shift
  // click) through the system instead of navigating the web view.
  bool open_clicked_links = false;
  // clerk: the sign-in service's publishable key (empty: the shell's build setting), and whether
  // the client keeps its state in the store "clerk-store".
  std::string publishable_key;
  bool persist_in_store = false;
};

enum class WindowEventKind { destroyed, close_requested, resized, moved, focused, other };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// What hooks see of the running application.
class App {
 public:
  virtual ~App() = default;
  // Gives the input focus to the window with this label (bringing it to the front). False when
  // there is no such window or the request failed.
  virtual bool focus_window(const std::string& label) = 0;
  // Sends an event to every window. Callable from any thread; a failed emit is dropped.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Ends the program with this status as closing the window does: the window goes and the event
  // loop stops (Builder::run returns the status). Returns at once; a second request changes nothing.
  virtual void exit(int status) = 0;
  // Ends the program as exit(0) does, and starts it again with the same arguments once it has
  // ended.
  virtual void restart() = 0;
  // Why this program no longer works on the library, in words (another program holds the folder
  // now at the library's path, which was moved or replaced); empty while it does. The folder now
  // at the path is taken first when it is not the one this program holds.
  virtual std::string library_lost() { return {}; }
};

// Answers one call of the page: the JSON result, or the message that rejects the page's promise.
// Called exactly once, from any thread.
// Replies keep the key order they were built with (records declare theirs).
using Reply = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(Reply)>;

// The program's own commands (bare names, no "plugin:" prefix), after the shell has checked the
// caller.
using CommandHandler =
    std::function<void(App& app, const std::string& name, nlohmann::json args, Responder respond)>;
using WindowEventHandler = std::function<void(App& app, const WindowEvent& event)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
// Told on the main thread when the library folder at the path stops being this program's (another
// program holds the one now there: App::library_lost() says why) and when it is again.
using LibraryLockHandler = std::function<void(App& app, bool held)>;

class Builder {
 public:
  virtual ~Builder() = default;
  virtual void plugin(Plugin plugin) = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void invoke_handler(CommandHandler handler) = 0;
  virtual void on_library_lock(LibraryLockHandler handler) = 0;
  // Builds the application from the context, sets up the plugins, calls the setup hook and runs the
  // event loop on the calling thread until the program is to end. Returns the status it is to end
  // with: 0 when the main window was closed, the status App::exit was given, 128 + the signal's
  // number when SIGTERM, SIGHUP or SIGINT ended it; or an error when building, setting up or
  // running fails.
  virtual std::expected<int, std::string> run(std::shared_ptr<Context> context) = 0;
};

}  // namespace marrowby_lib::shell
