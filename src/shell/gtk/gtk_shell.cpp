#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <kestrow_common/assert.h>
#include <kestrow_common/logging.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/file_read.h"
#include "shell/asset_range.h"
#include "shell/gtk/file_range_stream.h"
#include "shell/injected_script.h"
#include "shell/library_asset.h"
#include "shell/plugins/fs_plugin.h"

namespace marrowby_lib::shell::gtk {
namespace {

constexpr const char* kHandlerName = "marrowby";
// The exit status of a launch that does not run on the library (as of any start-up that fails).
constexpr int kRefusedStatus = 101;

std::vector<std::string> read_own_args() {
  const std::string all = marrowby_lib::common::read_whole_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool is_deep_link(const std::string& arg) {
  if (arg.size() < 9) return false;
  std::string scheme = arg.substr(0, 9);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "marrowby:";
}

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string u(uri);
  std::string origin = std::string(kPageOrigin) + "/";
  return u.rfind(origin, 0) == 0;
}

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One script message's way back to the page.
//
// WebKit hands a message over as a script value of a context of its own, shared by every message
// and script result, which it lets go ten seconds after its last use and then replaces with a new
// one; and it reads a reply's value as one of the context that is current when the reply is sent.
// A reply that comes later than that (a long conversion, a rebuild) cannot name that context, and a
// reference kept to the message's context makes the shell the last owner of a script engine that
// WebKit has already replaced: the engine is torn down in the shell's reply, after WebKit has read
// a value of it as one of the new engine. So the message is read into JSON while WebKit calls the
// handler, nothing of its script objects is kept, and the reply is sent as text: WebKit passes the
// text of webkit_script_message_reply_return_error_message to the page (as the message of the
// promise's rejection) without any script value on this side, and the injected script reads the
// answer from it.
//
// The reply is held, and answered or let go, on the main thread only: WebKit answers a reply let
// go unanswered itself, with a value made in its script context.
class ReplyChannel {
 public:
  explicit ReplyChannel(WebKitScriptMessageReply* reply)
      : reply_(webkit_script_message_reply_ref(reply)) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  // A call whose answer never came is let go: the page is told that it has no answer.
  ~ReplyChannel() {
    if (!sent_.exchange(true)) finish(reply_, std::nullopt);
  }
  // The answer, once; from any thread.
  void send(std::string text) {
    if (sent_.exchange(true)) return;
    finish(reply_, std::move(text));
  }

 private:
  static void finish(WebKitScriptMessageReply* reply, std::optional<std::string> text) {
    GtkShell::post_main([reply, text = std::move(text)] {
      if (text) webkit_script_message_reply_return_error_message(reply, text->c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

  WebKitScriptMessageReply* reply_;
  std::atomic<bool> sent_{false};
};

}  // namespace

GtkShell::GtkShell() = default;
GtkShell::~GtkShell() = default;

void GtkShell::plugin(Plugin plugin) {
  if (plugin.kind == PluginKind::clerk && plugin.publishable_key.empty())
    plugin.publishable_key = MARROWBY_CLERK_PUBLISHABLE_KEY;
  plugins_.push_back(std::move(plugin));
}
void GtkShell::on_window_event(WindowEventHandler handler) { window_handler_ = std::move(handler); }
void GtkShell::setup(SetupHook hook) { setup_hook_ = std::move(hook); }
void GtkShell::on_library_lock(LibraryLockHandler handler) {
  library_lock_handler_ = std::move(handler);
}
void GtkShell::invoke_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

const Plugin* GtkShell::find_plugin(PluginKind kind) const {
  for (const auto& p : plugins_)
    if (p.kind == kind) return &p;
  return nullptr;
}
bool GtkShell::has_plugin(PluginKind kind) const { return find_plugin(kind) != nullptr; }

void GtkShell::post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A signal that asks the program to end (a logout's SIGTERM, SIGHUP, SIGINT): taken on the main
// loop through GLib's own signal-safe road, and ended there as a close of the window is, with the
// conventional status. The handlers stay installed while the program ends, so that a repeated
// signal does not cut the end short.
template <int Signal>
gboolean on_end_signal(gpointer self) {
  KESTROW_LOG_INFO("shell", "asked to end by SIG{}", sigabbrev_np(Signal));
  static_cast<GtkShell*>(self)->exit(128 + Signal);
  return G_SOURCE_CONTINUE;
}

bool signal_ignored_at_start(int signal) {
  struct sigaction now {};
  return ::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == SIG_IGN;
}

std::string GtkShell::library_lost() {
  assert_main_thread();
  (void)single_instance_.follow();
  return single_instance_.lost();
}

std::expected<int, std::string> GtkShell::run(std::shared_ptr<Context> context) {
  main_thread_ = std::this_thread::get_id();
  context_ = std::move(context);
  if (!context_ || !context_->assets) return std::unexpected(std::string("no shell context"));
  if (sodium_init() < 0) return std::unexpected(std::string("random source unavailable"));
  args_ = read_own_args();
  updater_ =
      std::make_unique<plugins::UpdaterPlugin>(plugins::UpdaterPlugin::from_context(*context_));
  for (const auto& a : args_) {
    if (a == "--automation") automation_ = true;
    if (is_deep_link(a) && has_plugin(PluginKind::deep_link)) deep_links_.push_back(a);
  }
  const char* home = std::getenv("HOME");
  home_ = home != nullptr && *home != '\0' ? home : g_get_home_dir();

  if (has_plugin(PluginKind::single_instance) && !single_instance_.acquire(args_)) {
    // A later launch: the running program has been told; this one ends here. Refused the library
    // (its lock cannot be had, which acquire() said in words), it ends as a failed start does.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(single_instance_.refusal().empty() ? 0 : kRefusedStatus);
  }

  // A signal this program was started with ignored (nohup, a "&" of a shell without job
  // control) stays ignored: whoever started it so does not want it to end by that signal.
  const auto take = [this](int signal, GSourceFunc handler) {
    if (signal_ignored_at_start(signal)) {
      KESTROW_LOG_INFO("shell", "SIG{} stays ignored, as it was when Marrowby started",
                       sigabbrev_np(signal));
      return;
    }
    g_unix_signal_add(signal, handler, this);
  };
  take(SIGTERM, &on_end_signal<SIGTERM>);
  take(SIGHUP, &on_end_signal<SIGHUP>);
  take(SIGINT, &on_end_signal<SIGINT>);

  g_set_prgname("marrowby");
  g_set_application_name(context_->config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));

  token_ = random_token();
  create_window();

  if (const Plugin* si = find_plugin(PluginKind::single_instance)) {
    single_instance_.listen(
        [this, si](const std::vector<std::string>& args, const std::string& cwd) {
          std::vector<std::string> links;
          for (const auto& a : args)
            if (is_deep_link(a)) links.push_back(a);
          if (!links.empty() && has_plugin(PluginKind::deep_link)) {
            deep_links_ = links;
            send_event("deep-link://new-url", links);
          }
          if (si->on_second_instance) si->on_second_instance(*this, args, cwd);
        });
  }

  // The library's folder moved or replaced under the window: the page is told what became of it.
  single_instance_.watch([this](SingleInstance::Follow follow, const std::string& words) {
    const bool held = follow != SingleInstance::Follow::lost;
    send_event("library-lock", {{"held", held}, {"text", words}});
    if (library_lock_handler_) library_lock_handler_(*this, held);
  });

  if (setup_hook_) {
    if (auto done = setup_hook_(*this); !done) return std::unexpected(done.error());
  }

  const auto& w = context_->config.main_window();
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/" + w.url).c_str());
  gtk_widget_show_all(window_);
  // A signal that came before the loop runs is taken as soon as it does.
  gtk_main();
  // Later launches are no longer taken; they wait until this program has ended.
  single_instance_.stop_listening();
  return end_status_;
}

void GtkShell::create_window() {
  create_web_context();
  create_web_view(create_content_manager());
  create_main_window();
}

// The web context: the page and asset schemes, secure and CORS-enabled, and with --automation the
// driver's sessions, which are given this window's view.
void GtkShell::create_web_context() {
  web_context_ = webkit_web_context_new();
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Marrowby");
          webkit_application_info_set_version(info, MARROWBY_VERSION_MAJOR, MARROWBY_VERSION_MINOR,
                                              MARROWBY_VERSION_PATCH);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                             return static_cast<GtkShell*>(s)->view_;
                           }),
                           self);
        }),
        this);
  }
  webkit_web_context_register_uri_scheme(
      web_context_, kPageScheme,
      +[](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<GtkShell*>(self)->serve_page(r);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, kAssetScheme,
      +[](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<GtkShell*>(self)->serve_asset(r);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// The IPC bridge (the script message handler with reply) and the injected script, for the top
// frame of the program's own page only.
WebKitUserContentManager* GtkShell::create_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                         nullptr);
  const std::string allow_pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(user_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  return ucm;
}

// The web view over `ucm` (which it takes), its settings and the signals of its page.
void GtkShell::create_web_view(WebKitUserContentManager* ucm) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", ucm, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (std::getenv("MARROWBY_WEB_CONSOLE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The page (or the automation driver) closing the view closes the window like its close button.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->window_ != nullptr && !s->destroyed_) gtk_widget_destroy(s->window_);
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     // A new document: the old one's event listeners are gone with it, and so
                     // is whatever was still on its way to it.
                     if (e == WEBKIT_LOAD_COMMITTED) s->forget_document();
                     if (e == WEBKIT_LOAD_FINISHED) s->reloads_without_load_ = 0;
                   }),
                   this);
  // The page's web process can die (a crash, the memory limit) and would leave the window blank
  // for good: the page is loaded again in a fresh one. The library lives in this process and is
  // untouched.
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<GtkShell*>(self)->on_web_process_terminated(reason);
      }),
      this);
}

// The window "main" as configured, holding the view, and its window events.
void GtkShell::create_main_window() {
  const WindowConfig& w = context_->config.main_window();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  if (context_->default_icon != nullptr) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(context_->default_icon, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                 kIconSize, kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->destroyed_ = true;
                     s->ending_ = true;  // closed: the status stays what it is (0 unless asked)
                     if (s->window_handler_)
                       s->window_handler_(*s, WindowEvent{"main", WindowEventKind::destroyed});
                     gtk_main_quit();
                   }),
                   this);
  g_signal_connect(
      window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        auto* s = static_cast<GtkShell*>(self);
        if (s->window_handler_)
          s->window_handler_(*s, WindowEvent{"main", WindowEventKind::close_requested});
        return FALSE;
      }),
      this);
  g_signal_connect(window_, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->window_handler_)
                       s->window_handler_(*s, WindowEvent{"main", WindowEventKind::focused});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->window_handler_)
                       s->window_handler_(*s, WindowEvent{"main", WindowEventKind::resized});
                     return FALSE;
                   }),
                   this);
}

void GtkShell::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "was terminated";
  forget_document();
  if (destroyed_) return;
  // A page that kills its process again before it has finished loading would do so for ever.
  if (reloads_without_load_ >= kMaxReloadsWithoutLoad) {
    KESTROW_LOG_ERROR("shell",
                      "the page's web process {} again before the page loaded; not reloading", why);
    return;
  }
  ++reloads_without_load_;
  KESTROW_LOG_WARN("shell", "the page's web process {}; reloading the page", why);
  // The program's own page comes back, at the route it showed; any other page is replaced by it.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string page =
      is_own_page(uri) ? std::string(uri)
                       : std::string(kPageOrigin) + "/" + context_->config.main_window().url;
  webkit_web_view_load_uri(view_, page.c_str());
}

bool GtkShell::focus_window(const std::string& label) {
  if (label != "main" || window_ == nullptr || destroyed_) return false;
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  post_main([this, event, payload] { send_event(event, payload); });
}

void GtkShell::exit(int status) {
  assert_main_thread();
  if (ending_) return;
  ending_ = true;
  end_status_ = status;
  // The window goes at once (its destruction stops the loop); what is under way ends after. Not
  // beneath the caller, which may be a handler of the window's own view (the page's exit).
  post_main([this] {
    if (window_ != nullptr && !destroyed_) {
      gtk_widget_destroy(window_);
    } else {
      gtk_main_quit();
    }
  });
}

void GtkShell::restart() {
  if (ending_) return;
  restart_requested_ = true;
  exit(0);
}

void GtkShell::start_again() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv.data());
  KESTROW_LOG_ERROR("shell", "failed to restart: {}", std::strerror(errno));
}

void GtkShell::assert_main_thread() const {
  KESTROW_ASSERT(std::this_thread::get_id() == main_thread_,
                 "the window's web view and its script objects are used on the main thread only");
}

void GtkShell::forget_document() {
  listeners_.clear();
  page_calls_.clear();
  ++document_;
}

void GtkShell::send_event(const std::string& event, const nlohmann::json& payload) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  for (const auto& l : it->second)
    run_page_callback(l.handler, {{"event", event}, {"id", l.id}, {"payload", payload}});
}

void GtkShell::run_page_callback(int64_t handler, const nlohmann::json& data) {
  assert_main_thread();
  if (view_ == nullptr || destroyed_ || !is_own_page(webkit_web_view_get_uri(view_))) return;
  page_calls_.push(handler, data);
  deliver_page_calls();
}

// The next script of queued callbacks, once the one under way has ended. Its result is WebKit's
// own, made in WebKit's script context: it is let go at once.
void GtkShell::deliver_page_calls() {
  auto script = page_calls_.take();
  if (!script) return;
  struct Delivery {
    GtkShell* shell;
    uint64_t document;
  };
  webkit_web_view_evaluate_javascript(
      view_, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        GtkShell* s = delivery->shell;
        // A script sent to a document that is gone since: the new one has its own queue.
        const bool same_document = delivery->document == s->document_;
        if (error != nullptr) {
          if (same_document && !s->destroyed_)
            KESTROW_LOG_WARN("shell", "a callback of the page failed: {}", error->message);
          g_error_free(error);
        }
        if (!same_document) return;
        s->page_calls_.finished();
        if (!s->destroyed_) s->deliver_page_calls();
      },
      new Delivery{this, document_});
}

void GtkShell::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = context_->assets->serve(path ? path : "");
  if (!served) {
    finish_error(request, served.error());
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->is_html) {
    auto sources = context_->assets->script_digests();
    for (auto& d : context_->assets->inline_digests(served->key)) sources.push_back(d);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                csp_string(context_->config.csp, sources).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto decoded = percent_decode(raw ? raw : "");
  if (!decoded) {
    finish_error(request, "asset protocol: malformed path");
    return;
  }
  std::string path = *decoded;
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  // Library files are for the program's own page only, not for a page of another origin.
  if (!is_own_page(webkit_web_view_get_uri(view_))) {
    finish_error(request, "asset protocol not configured to allow the path: " + path);
    return;
  }
  acl::Scope scope;
  if (context_->config.asset_protocol_enabled)
    for (const auto& g : context_->config.asset_scope) scope.allow.push_back({{"path", g}});
  if (!acl::path_allowed(scope, path, home_)) {
    finish_error(request, "asset protocol not configured to allow the path: " + path);
    return;
  }
  // Opened from the library root without following links; only regular files are served.
  auto opened = open_library_asset(path, home_);
  if (!opened) {
    finish_error(request, (opened.error() == AssetOpenError::not_found ? "asset not found: "
                                                                       : "asset not readable: ") +
                              path);
    return;
  }
  marrowby_lib::common::UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    finish_error(request, "asset not readable: " + path);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
  const RangeAnswer answer =
      answer_range(range ? std::optional<std::string_view>(range) : std::nullopt, size);
  GInputStream* body = file_range_stream_new(std::move(fd), answer.first, answer.length);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status()), nullptr);
  std::string mime = mime_type(path, {});
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  // The page reads the file's size from Content-Range, which is not visible across origins unless
  // named here.
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(headers, "Content-Length", std::to_string(answer.length).c_str());
  if (auto content_range = answer.content_range(size))
    soup_message_headers_append(headers, "Content-Range", content_range->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  assert_main_thread();
  auto way_back = std::make_shared<ReplyChannel>(reply);
  Responder respond = [way_back](Reply result) {
    way_back->send(reply_envelope_text(std::move(result)));
  };

  nlohmann::json msg;
  if (char* text = jsc_value_to_json(value, 0)) {
    msg = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    respond(std::unexpected(std::string("invalid IPC message")));
    return;
  }
  const std::string key = msg["cmd"].get<std::string>();
  nlohmann::json args =
      msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
  const char* uri = webkit_web_view_get_uri(view_);
  // Only the injected script of the top-level frame knows the token; the page must be our own.
  const std::string given =
      msg.contains("token") && msg["token"].is_string() ? msg["token"].get<std::string>() : "";
  const bool from_top_frame = given.size() == token_.size() &&
                              sodium_memcmp(given.data(), token_.data(), token_.size()) == 0;
  const bool local = from_top_frame && is_own_page(uri);
  const std::string refused = fmt::format("Command {} not allowed by ACL", key);

  if (key.rfind("plugin:", 0) == 0) {
    acl::Call call{.key = key,
                   .window = "main",
                   .webview = "main",
                   .local = local,
                   .origin_url = uri ? uri : ""};
    auto checked = acl::check(context_->authority, call);
    if (!checked) {
      respond(std::unexpected(checked.error()));
      return;
    }
    handle_plugin(key, args, *checked, std::move(respond));
    return;
  }
  if (!local) {
    respond(std::unexpected(refused));
    return;
  }
  if (!command_handler_) {
    respond(std::unexpected(fmt::format("command {} not found", key)));
    return;
  }
  command_handler_(*this, key, std::move(args), std::move(respond));
}

void GtkShell::handle_plugin(const std::string& key, const nlohmann::json& args,
                             const acl::CallScope& scope, Responder respond) {
  const auto bar = key.find('|');
  const std::string group = key.substr(7, bar - 7);
  const std::string cmd = key.substr(bar + 1);
  auto plugin_missing = [&](PluginKind kind) {
    if (has_plugin(kind)) return false;
    respond(std::unexpected(fmt::format("plugin {} not found", plugin_name(kind))));
    return true;
  };
  // Handlers answer arguments that do not read in words of their own ("invalid args for command
  // …"); this catch is only the last guard, so that nothing a handler throws escapes the message
  // handler unanswered.
  try {
    if (group == "app") return respond(plugin_app(cmd, args));
    if (group == "event") return respond(plugin_event(cmd, args));
    if (group == "window") return respond(plugin_window(cmd, args));
    if (group == "webview") return respond(plugin_webview(cmd, args));
    if (group == "deep-link") {
      if (plugin_missing(PluginKind::deep_link)) return;
      return respond(plugin_deep_link(cmd, args));
    }
    if (group == "process") {
      if (plugin_missing(PluginKind::process)) return;
      return respond(process_.handle(cmd, args));
    }
    if (group == "opener") {
      if (plugin_missing(PluginKind::opener)) return;
      return respond(opener_.handle(cmd, args, scope));
    }
    if (group == "global-shortcut") {
      if (plugin_missing(PluginKind::global_shortcut)) return;
      return respond(plugin_shortcut(cmd, args));
    }
    if (group == "clerk") {
      if (plugin_missing(PluginKind::clerk)) return;
      return respond(plugin_clerk(cmd, args));
    }
    if (group == "fs") {
      if (plugin_missing(PluginKind::fs)) return;
      return respond(fs_plugin::run(cmd, args, scope.scope, home_));
    }
    if (group == "dialog") {
      if (plugin_missing(PluginKind::dialog)) return;
      return plugin_dialog(cmd, args, std::move(respond));
    }
    if (group == "http") {
      if (plugin_missing(PluginKind::http)) return;
      return http_.handle(cmd, args, scope, std::move(respond));
    }
    if (group == "updater") {
      if (plugin_missing(PluginKind::updater)) return;
      return updater_->handle(cmd, args, std::move(respond));
    }
  } catch (const std::exception& e) {
    return respond(std::unexpected(plugins::invalid_args(key, e.what())));
  }
  respond(std::unexpected(fmt::format("{} is not supported by this shell", key)));
}

std::string GtkShell::user_script() const {
  const Plugin* opener = find_plugin(PluginKind::opener);
  return injected_script({.scheme = kPageScheme,
                          .token = token_,
                          .handler = kHandlerName,
                          .asset = kAssetScheme,
                          .intercept_links = opener != nullptr && opener->open_clicked_links});
}

}  // namespace marrowby_lib::shell::gtk
