// The plugin commands that the page's script interface wraps, on GTK. Commands that a grant admits
// but this shell does not offer answer "… is not supported by this shell".
#include <fmt/format.h>
#include <keybinder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/secret_store.h"
#include "shell/minisign.h"
#include "shell/updater.h"

namespace marrowby_shell::gtk {
namespace {

PluginReply unsupported(const std::string& group, const std::string& cmd) {
  return std::unexpected(fmt::format("plugin:{}|{} is not supported by this shell", group, cmd));
}

std::string str_arg(const nlohmann::json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string())
    throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return args[key].get<std::string>();
}

int64_t int_arg(const nlohmann::json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_number_integer())
    throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return args[key].get<int64_t>();
}

// "CommandOrControl+Shift+R" → "<Ctrl><Shift>R".
std::string to_keybinder(const std::string& accel) {
  std::string out, key;
  size_t start = 0;
  while (true) {
    size_t plus = accel.find('+', start);
    std::string part =
        accel.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    std::string lower = part;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "commandorcontrol" || lower == "cmdorctrl" || lower == "control" ||
        lower == "ctrl" || lower == "command" || lower == "cmd") {
      out += "<Ctrl>";
    } else if (lower == "shift") {
      out += "<Shift>";
    } else if (lower == "alt" || lower == "option") {
      out += "<Alt>";
    } else if (lower == "super" || lower == "meta") {
      out += "<Super>";
    } else {
      throw std::invalid_argument("unknown modifier " + part);
    }
    start = plus + 1;
  }
  if (key.empty()) throw std::invalid_argument("shortcut without a key: " + accel);
  return out + key;
}

struct DialogState {
  Responder respond;
  bool multiple;
};

}  // namespace

PluginReply GtkShell::plugin_app(const std::string& cmd, const nlohmann::json&) {
  const auto& c = context_->config;
  if (cmd == "version") return context_->package.version.to_string();
  if (cmd == "name") return context_->package.name;
  if (cmd == "identifier") return c.identifier;
  if (cmd == "shell_version") return std::string("1.0.0");
  if (cmd == "bundle_type") return nullptr;
  if (cmd == "supports_multiple_windows") return false;
  if (cmd == "register_listener" || cmd == "remove_listener") return nullptr;
  return unsupported("app", cmd);
}

PluginReply GtkShell::plugin_event(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "listen") {
    const std::string event = str_arg(args, "event");
    const int64_t handler = int_arg(args, "handler");
    const uint64_t id = next_listener_++;
    listeners_[event].push_back(Listener{id, handler});
    return id;
  }
  if (cmd == "unlisten") {
    const std::string event = str_arg(args, "event");
    const int64_t id = int_arg(args, "eventId");
    auto it = listeners_.find(event);
    if (it != listeners_.end())
      std::erase_if(it->second,
                    [&](const Listener& l) { return static_cast<int64_t>(l.id) == id; });
    return nullptr;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    const std::string event = str_arg(args, "event");
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    // One window: emitting to it and to every window are the same. Delivered after this call
    // returns.
    post_main([this, event, payload] { send_event(event, payload); });
    return nullptr;
  }
  return unsupported("event", cmd);
}

PluginReply GtkShell::plugin_window(const std::string& cmd, const nlohmann::json&) {
  if (window_ == nullptr || destroyed_) return std::unexpected(std::string("window not found"));
  GtkWindow* w = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const int scale = gtk_widget_get_scale_factor(window_);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  auto size = [&](int width, int height) {
    return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
  };
  if (cmd == "title") return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (cmd == "inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return size(a.width, a.height);
  }
  if (cmd == "outer_size") {
    if (gdk != nullptr) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return size(r.width, r.height);
    }
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size(width, height);
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    if (gdk != nullptr && cmd == "outer_position") {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      x = r.x;
      y = r.y;
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
  }
  if (cmd == "scale_factor") return static_cast<double>(scale);
  if (cmd == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (cmd == "is_maximized") return (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (cmd == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (cmd == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
  if (cmd == "is_focused") return gtk_window_is_active(w) != FALSE;
  if (cmd == "is_decorated") return gtk_window_get_decorated(w) != FALSE;
  if (cmd == "is_resizable" || cmd == "is_maximizable") return gtk_window_get_resizable(w) != FALSE;
  if (cmd == "is_minimizable") return true;
  if (cmd == "is_closable") return gtk_window_get_deletable(w) != FALSE;
  if (cmd == "is_visible") return gtk_widget_get_visible(window_) != FALSE;
  if (cmd == "is_enabled") return gtk_widget_get_sensitive(window_) != FALSE;
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  }
  if (cmd == "get_all_windows") return nlohmann::json::array({"main"});
  if (cmd == "activity_name" || cmd == "scene_identifier") return nullptr;
  if (cmd == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return nullptr;
  }
  return unsupported("window", cmd);
}

PluginReply GtkShell::plugin_webview(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "get_all_webviews")
    return nlohmann::json::array({{{"label", "main"}, {"windowLabel", "main"}}});
  if (cmd == "webview_position") return nlohmann::json{{"x", 0}, {"y", 0}};
  if (cmd == "webview_size") return plugin_window("inner_size", args);
  return unsupported("webview", cmd);
}

PluginReply GtkShell::plugin_deep_link(const std::string& cmd, const nlohmann::json&) {
  if (cmd == "get_current") {
    if (deep_links_.empty()) return nullptr;
    return nlohmann::json(deep_links_);
  }
  return unsupported("deep-link", cmd);
}

PluginReply GtkShell::plugin_process(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "exit") {
    int code =
        args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    exit(code);
  }
  if (cmd == "restart") {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv.data());
    return std::unexpected(fmt::format("failed to restart: {}", std::strerror(errno)));
  }
  return unsupported("process", cmd);
}

PluginReply GtkShell::plugin_opener(const std::string& cmd, const nlohmann::json& args,
                                    const acl::CallScope& scope) {
  if (cmd == "open_url") {
    const std::string url = str_arg(args, "url");
    std::string with =
        args.contains("with") && args["with"].is_string() ? args["with"].get<std::string>() : "";
    if (!acl::url_allowed(scope.scope, url))
      return std::unexpected(
          fmt::format("Not allowed to open url {}{}", url, with.empty() ? "" : " with " + with));
    if (!with.empty())
      return std::unexpected(
          fmt::format("opening with a named program is not supported by this shell"));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "failed to open url";
      if (error) g_error_free(error);
      return std::unexpected(message);
    }
    return nullptr;
  }
  if (cmd == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const auto& p : args["paths"]) paths.push_back(p.get<std::string>());
    } else {
      paths.push_back(str_arg(args, "path"));
    }
    for (const auto& p : paths) {
      std::filesystem::path path(p);
      if (!path.is_absolute() || !std::filesystem::exists(path))
        return std::unexpected(fmt::format("path not found: {}", p));
      GFile* dir = g_file_new_for_path(path.parent_path().c_str());
      char* uri = g_file_get_uri(dir);
      GError* error = nullptr;
      gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
      g_free(uri);
      g_object_unref(dir);
      if (!ok) {
        std::string message = error ? error->message : "failed to reveal item";
        if (error) g_error_free(error);
        return std::unexpected(message);
      }
    }
    return nullptr;
  }
  return unsupported("opener", cmd);
}

PluginReply GtkShell::plugin_shortcut(const std::string& cmd, const nlohmann::json& args) {
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  auto on_key = +[](const char* keystring, void* self) {
    auto* s = static_cast<GtkShell*>(self);
    for (const auto& [accel, handler] : s->shortcuts_) {
      if (to_keybinder(accel) != keystring) continue;
      nlohmann::json msg = {{"shortcut", accel}, {"id", handler}, {"state", "Pressed"}};
      s->run_js(fmt::format(
          "window.__MARROWBY_INTERNALS__&&window.__MARROWBY_INTERNALS__.runCallback({},{})",
          handler, js_literal(msg)));
    }
  };
  auto shortcuts = [&] {
    std::vector<std::string> out;
    if (!args.contains("shortcuts") || !args["shortcuts"].is_array())
      throw std::invalid_argument("missing field `shortcuts`");
    for (const auto& s : args["shortcuts"]) out.push_back(s.get<std::string>());
    return out;
  };
  if (cmd == "register") {
    const int64_t handler = int_arg(args, "handler");
    for (const auto& accel : shortcuts()) {
      if (shortcuts_.contains(accel))
        return std::unexpected(fmt::format("shortcut {} is already registered", accel));
      const std::string k = to_keybinder(accel);
      if (!keybinder_bind(k.c_str(), on_key, this))
        return std::unexpected(fmt::format("failed to register shortcut {}", accel));
      shortcuts_[accel] = handler;
    }
    return nullptr;
  }
  if (cmd == "unregister" || cmd == "unregister_all") {
    std::vector<std::string> which;
    if (cmd == "unregister") {
      which = shortcuts();
    } else {
      for (const auto& [accel, _] : shortcuts_) which.push_back(accel);
    }
    for (const auto& accel : which) {
      if (!shortcuts_.erase(accel)) continue;
      keybinder_unbind(to_keybinder(accel).c_str(), on_key);
    }
    return nullptr;
  }
  return unsupported("global-shortcut", cmd);
}

PluginReply GtkShell::plugin_clerk(const std::string& cmd, const nlohmann::json& args) {
  const Plugin* p = find_plugin(PluginKind::clerk);
  SecretStore& store = SecretStore::instance(p->persist_in_store ? "clerk-store" : "");
  if (cmd == "initialize") {
    if (p->publishable_key.empty())
      return std::unexpected(
          std::string("the sign-in service's publishable key is not set in this build"));
    return nlohmann::json{{"publishableKey", p->publishable_key}};
  }
  if (cmd == "get_client_authorization_header") {
    auto v = store.get("client-authorization");
    if (!v) return std::unexpected(v.error());
    if (!*v) return nullptr;
    return **v;
  }
  if (cmd == "set_client_authorization_header") {
    std::optional<std::string> header;
    if (args.contains("header") && args["header"].is_string())
      header = args["header"].get<std::string>();
    auto done =
        header ? store.set("client-authorization", *header) : store.remove("client-authorization");
    if (!done) return std::unexpected(done.error());
    return nullptr;
  }
  return unsupported("clerk", cmd);
}

void GtkShell::plugin_dialog(const std::string& cmd, const nlohmann::json& args,
                             Responder respond) {
  if (cmd != "open") return respond(unsupported("dialog", cmd));
  const nlohmann::json o =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  const bool directory = o.value("directory", false);
  const bool multiple = o.value("multiple", false);
  const std::string title = o.contains("title") && o["title"].is_string()
                                ? o["title"].get<std::string>()
                                : std::string(directory ? "Open Folder" : "Open File");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), GTK_WINDOW(window_),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (o.contains("defaultPath") && o["defaultPath"].is_string())
    gtk_file_chooser_set_current_folder(chooser, o["defaultPath"].get<std::string>().c_str());
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* state = new DialogState{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<DialogState*>(data);
                     nlohmann::json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       nlohmann::json list = nlohmann::json::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         list.push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       if (s->multiple) {
                         result = list;
                       } else if (!list.empty()) {
                         result = list[0];
                       }
                     }
                     s->respond(result);
                     delete s;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   state);
  gtk_widget_show(dialog);
}

struct GtkShell::HttpRequest {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_ms = 0;
  std::atomic<bool> cancelled{false};
  std::optional<updater::HttpResult> result;
};

void GtkShell::plugin_http(const std::string& cmd, const nlohmann::json& args,
                           const acl::CallScope& scope, Responder respond) {
  if (cmd == "fetch") {
    if (!args.contains("clientConfig") || !args["clientConfig"].is_object())
      throw std::invalid_argument("missing field `clientConfig`");
    const auto& c = args["clientConfig"];
    auto req = std::make_shared<HttpRequest>();
    req->url = str_arg(c, "url");
    req->method =
        c.contains("method") && c["method"].is_string() ? c["method"].get<std::string>() : "GET";
    if (!acl::url_allowed(scope.scope, req->url))
      return respond(
          std::unexpected(fmt::format("url not allowed on the configured scope: {}", req->url)));
    if (c.contains("headers") && c["headers"].is_array())
      for (const auto& h : c["headers"])
        req->headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    if (c.contains("data") && c["data"].is_string()) {
      auto body = minisign::base64_decode(c["data"].get<std::string>());
      if (!body) throw std::invalid_argument("`data` is not Base64");
      req->body = *body;
    }
    if (c.contains("connectTimeout") && c["connectTimeout"].is_number_integer())
      req->timeout_ms = c["connectTimeout"].get<long>();
    std::lock_guard lock(http_mutex_);
    const uint64_t rid = next_rid_++;
    http_[rid] = req;
    return respond(rid);
  }
  const uint64_t rid = static_cast<uint64_t>(int_arg(args, "rid"));
  std::shared_ptr<HttpRequest> req;
  {
    std::lock_guard lock(http_mutex_);
    auto it = http_.find(rid);
    if (it != http_.end()) req = it->second;
  }
  if (!req) return respond(std::unexpected(std::string("resource id is invalid")));
  if (cmd == "fetch_send") {
    std::thread([req, rid, respond = std::move(respond)] {
      auto r =
          updater::https_request(req->method, req->url, req->headers, req->body, req->timeout_ms);
      if (req->cancelled) return respond(std::unexpected(std::string("request cancelled")));
      if (!r) return respond(std::unexpected(r.error()));
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r->headers) headers.push_back({k, v});
      nlohmann::json out = {{"status", r->status},
                            {"statusText", ""},
                            {"url", r->effective_url},
                            {"headers", headers},
                            {"rid", rid}};
      req->result = std::move(*r);
      respond(out);
    }).detach();
    return;
  }
  if (cmd == "fetch_read_body") {
    if (!req->result) return respond(std::unexpected(std::string("response not received yet")));
    nlohmann::json out = {{"base64", minisign::base64_encode(req->result->body)}};
    std::lock_guard lock(http_mutex_);
    http_.erase(rid);
    return respond(out);
  }
  if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
    req->cancelled = true;
    std::lock_guard lock(http_mutex_);
    http_.erase(rid);
    return respond(nullptr);
  }
  respond(unsupported("http", cmd));
}

struct GtkShell::PendingUpdate {
  updater::Update update;
  std::optional<std::string> verified_bytes;
};

void GtkShell::plugin_updater(const std::string& cmd, const nlohmann::json& args,
                              Responder respond) {
  if (cmd == "check") {
    const std::string endpoint =
        updater::fill_endpoint(context_->config.update_endpoint(), updater::current_target(),
                               updater::current_arch(), context_->package.version.to_string());
    const SemVer current = context_->package.version;
    long timeout = args.contains("timeout") && args["timeout"].is_number_integer()
                       ? args["timeout"].get<long>()
                       : 30000;
    std::thread([this, endpoint, current, timeout, respond = std::move(respond)] {
      auto r =
          updater::https_request("GET", endpoint, {{"Accept", "application/json"}}, "", timeout);
      if (!r) return respond(std::unexpected(r.error()));
      auto feed = updater::parse_feed(r->status, r->body, current, updater::current_target(),
                                      updater::current_arch());
      if (!feed) return respond(std::unexpected(feed.error()));
      if (!*feed) return respond(nullptr);
      auto pending = std::make_shared<PendingUpdate>();
      pending->update = **feed;
      uint64_t rid;
      {
        std::lock_guard lock(update_mutex_);
        rid = next_rid_++;
        updates_[rid] = pending;
      }
      respond(nlohmann::json{{"rid", rid},
                             {"currentVersion", current.to_string()},
                             {"version", pending->update.version},
                             {"date", pending->update.date},
                             {"body", pending->update.body},
                             {"rawJson", pending->update.raw}});
    }).detach();
    return;
  }
  const uint64_t rid = static_cast<uint64_t>(int_arg(args, "rid"));
  std::shared_ptr<PendingUpdate> pending;
  {
    std::lock_guard lock(update_mutex_);
    if (auto it = updates_.find(rid); it != updates_.end()) pending = it->second;
  }
  if (!pending) return respond(std::unexpected(std::string("resource id is invalid")));
  const std::string pubkey = context_->config.update_pubkey();

  // Installing replaces the AppImage the program runs from; other forms of installation do not
  // update themselves.
  auto install = [](const std::string& bytes) -> std::expected<void, std::string> {
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || *image != '/')
      return std::unexpected(
          std::string("installing updates is not supported by this shell outside an AppImage"));
    const std::string tmp = std::string(image) + ".update";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out) return std::unexpected(fmt::format("failed to write {}", tmp));
    }
    ::chmod(tmp.c_str(), 0755);
    if (::rename(tmp.c_str(), image) != 0)
      return std::unexpected(fmt::format("failed to replace {}", image));
    return {};
  };
  auto download = [pending, pubkey]() -> std::expected<void, std::string> {
    auto r = updater::https_request("GET", pending->update.url,
                                    {{"Accept", "application/octet-stream"}}, "", 0);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200)
      return std::unexpected(fmt::format("download failed with status {}", r->status));
    auto ok = updater::verify_package(r->body, pending->update.signature, pubkey);
    if (!ok) return std::unexpected(ok.error());
    pending->verified_bytes = std::move(r->body);
    return {};
  };
  if (cmd == "download" || cmd == "download_and_install") {
    const bool and_install = cmd == "download_and_install";
    std::thread([download, install, pending, and_install, respond = std::move(respond)] {
      if (auto d = download(); !d) return respond(std::unexpected(d.error()));
      if (and_install) {
        if (auto i = install(*pending->verified_bytes); !i)
          return respond(std::unexpected(i.error()));
      }
      respond(nullptr);
    }).detach();
    return;
  }
  if (cmd == "install") {
    if (!pending->verified_bytes)
      return respond(std::unexpected(std::string("no verified update has been downloaded")));
    auto i = install(*pending->verified_bytes);
    if (!i) return respond(std::unexpected(i.error()));
    return respond(nullptr);
  }
  respond(unsupported("updater", cmd));
}

}  // namespace marrowby_shell::gtk
