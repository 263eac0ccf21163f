#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the window "main" with its web view, the page scheme
// serving the embedded page under the content security policy, the asset protocol limited to the
// library folder, the IPC bridge (a script message handler with reply) for the program's own
// commands and the "plugin:" commands, events to the page, single instance, deep links and
// automation for WebKitWebDriver (only with --automation). The plugin groups that need GTK (window,
// web view, events, dialogs, shortcuts, sign-in store) are here; the others are the
// platform-neutral classes of shell/plugins/, which this shell routes calls to.
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"
#include "shell/gtk/page_calls.h"
#include "shell/gtk/page_text.h"
#include "shell/gtk/single_instance.h"
#include "shell/plugins/http_plugin.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/process_plugin.h"
#include "shell/plugins/updater_plugin.h"
#include "shell/shell.h"

namespace marrowby_lib::shell::gtk {

using plugins::PluginReply;

// Whether `signal` is ignored in this process now (as nohup leaves SIGHUP): the shell then leaves
// it ignored rather than ending by it.
bool signal_ignored_at_start(int signal);

class GtkShell final : public Builder, public App {
 public:
  GtkShell();
  ~GtkShell() override;

  // Builder
  void plugin(Plugin plugin) override;
  void on_window_event(WindowEventHandler handler) override;
  void on_library_lock(LibraryLockHandler handler) override;
  void setup(SetupHook hook) override;
  void invoke_handler(CommandHandler handler) override;
  std::expected<int, std::string> run(std::shared_ptr<Context> context) override;

  // App
  bool focus_window(const std::string& label) override;
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void exit(int status) override;
  std::string library_lost() override;
  void restart() override;

  // After run() has returned: whether the page asked for a restart, and the restart itself, which
  // replaces the process with a fresh start of the program (returns only when that fails).
  bool restart_requested() const { return restart_requested_; }
  void start_again();

  // Runs `fn` on the main thread (soon, from the main loop).
  static void post_main(std::function<void()> fn);

 private:
  struct Listener {
    uint64_t id;
    int64_t handler;  // callback id of the page
  };

  bool has_plugin(PluginKind kind) const;
  const Plugin* find_plugin(PluginKind kind) const;
  std::string user_script() const;
  // The web context, the view and the window "main", in that order.
  void create_window();
  void create_web_context();
  WebKitUserContentManager* create_content_manager();
  void create_web_view(WebKitUserContentManager* ucm);
  void create_main_window();
  void serve_page(WebKitURISchemeRequest* request);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void serve_asset(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_plugin(const std::string& key, const nlohmann::json& args,
                     const acl::CallScope& scope, Responder respond);
  void send_event(const std::string& event, const nlohmann::json& payload);
  // Runs the page's callback `handler` with `data` (queued behind those not yet delivered).
  void run_page_callback(int64_t handler, const nlohmann::json& data);
  void deliver_page_calls();
  // A new document in the view (or its web process gone): listeners and queued calls are dropped.
  void forget_document();
  // Aborts unless called on the thread that runs the window's main loop.
  void assert_main_thread() const;

  // Plugin groups (plugins.cpp).
  PluginReply plugin_app(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_event(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_window(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_webview(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_deep_link(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_shortcut(const std::string& cmd, const nlohmann::json& args);
  PluginReply plugin_clerk(const std::string& cmd, const nlohmann::json& args);
  void plugin_dialog(const std::string& cmd, const nlohmann::json& args, Responder respond);

  std::vector<Plugin> plugins_;
  WindowEventHandler window_handler_;
  SetupHook setup_hook_;
  LibraryLockHandler library_lock_handler_;
  CommandHandler command_handler_;
  std::shared_ptr<Context> context_;

  std::vector<std::string> args_;
  bool automation_ = false;
  std::string home_;
  std::string token_;  // known only to the injected script of the top-level frame
  std::vector<std::string> deep_links_;
  SingleInstance single_instance_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool destroyed_ = false;
  // Set once the program is to end, with the status it ends with.
  bool ending_ = false;
  int end_status_ = 0;
  bool restart_requested_ = false;
  // Web processes that ended since the page last finished loading; past the limit no more reloads.
  static constexpr int kMaxReloadsWithoutLoad = 3;
  int reloads_without_load_ = 0;

  std::thread::id main_thread_;
  std::map<std::string, std::vector<Listener>> listeners_;  // main thread only
  PageCalls page_calls_;                                    // main thread only
  uint64_t document_ = 0;  // counts the documents the view has shown
  uint64_t next_listener_ = 1;
  std::map<std::string, int64_t> shortcuts_;  // accelerator → page callback id

  plugins::ChosenPaths chosen_;  // what the page's file dialogs handed it; before the opener
  plugins::OpenerPlugin opener_{chosen_};
  plugins::ProcessPlugin process_{*this};
  std::unique_ptr<plugins::UpdaterPlugin> updater_;  // made once the context is there
  plugins::HttpPlugin http_;
};

}  // namespace marrowby_lib::shell::gtk
