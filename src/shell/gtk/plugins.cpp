// The plugin groups that need GTK: app information, events, window and web-view queries, deep
// links, global shortcuts, the sign-in client's store and file dialogs. Commands that a grant admits
// but this shell does not offer answer "… is not supported by this shell".
#include <fmt/format.h>
#include <keybinder.h>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/secret_store.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::gtk {
namespace {

using plugins::ArgRead;
using plugins::int_arg;
using plugins::invalid_args;
using plugins::missing_field;
using plugins::str_arg;
using plugins::str_list_arg;
using plugins::unsupported;

// "CommandOrControl+Shift+R" → "<Ctrl><Shift>R".
ArgRead<std::string> to_keybinder(const std::string& accel) {
  // Each part before the last plus sign must be a modifier, matched in any letter case; the last
  // part is the key and is passed on as written. "Ctrl+" is refused for its empty key, and
  // "Shift++" for the empty modifier between its two plus signs. Whether the key's name exists
  // only shows when keybinder_bind is called.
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
    // Several spellings give one result: "Cmd+K" and "Control+K" both become "<Ctrl>K".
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
      return std::unexpected("unknown modifier " + part);
    }
    start = plus + 1;
  }
  if (key.empty()) return std::unexpected("shortcut without a key: " + accel);
  return out + key;
}

// An optional flag among a dialog's options: absent or null is `fallback`.
ArgRead<bool> flag_arg(const nlohmann::json& o, const char* key, bool fallback) {
  // The contains test must come first, as reading a missing key of a const JSON object is
  // undefined. It is also false for a value that is no object, which therefore gets the fallback.
  if (!o.contains(key) || o[key].is_null()) return fallback;
  // Nothing is converted: the text "true" or the number 1 is an error.
  if (!o[key].is_boolean()) return std::unexpected(missing_field(key));
  return o[key].get<bool>();
}

// One entry of the dialog's file type list. Extensions are held without a dot, because
// plugin_dialog puts "*." in front: "png" becomes the pattern "*.png".
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// A dialog's filters: each {"name": …, "extensions": […]}, the name "Files" when it has none.
ArgRead<std::vector<FileFilter>> filters_arg(const nlohmann::json& o) {
  std::vector<FileFilter> out;
  // A "filters" value that is not an array counts as absent, while a wrong entry inside an array
  // fails the whole read.
  if (!o.contains("filters") || !o["filters"].is_array()) return out;
  for (const auto& f : o["filters"]) {
    if (!f.is_object()) return std::unexpected(missing_field("filters"));
    FileFilter filter{.name = "Files", .extensions = {}};
    if (f.contains("name")) {
      auto name = str_arg(f, "name");
      if (!name) return std::unexpected(name.error());
      filter.name = std::move(*name);
    }
    if (f.contains("extensions") && f["extensions"].is_array()) {
      auto extensions = str_list_arg(f, "extensions");
      if (!extensions) return std::unexpected(extensions.error());
      filter.extensions = std::move(*extensions);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// What the response handler needs after plugin_dialog has returned. Each dialog has its own on the
// heap, and the handler deletes it. `chosen` points into the shell, which must therefore outlive
// the dialog.
struct DialogState {
  Responder respond;
  bool multiple;
  plugins::ChosenPaths* chosen;  // the shell's record of what the user chose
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
  // Both succeed without recording anything; the listeners that send_event serves come from
  // plugin_event.
  if (cmd == "register_listener" || cmd == "remove_listener") return nullptr;
  return unsupported("app", cmd);
}

PluginReply GtkShell::plugin_event(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "listen") {
    MB_PLUGIN_ARG(event, "event", cmd, str_arg(args, "event"));
    MB_PLUGIN_ARG(handler, "event", cmd, int_arg(args, "handler"));
    // The id is what the page later sends back as "eventId". The counter only grows, so an id is
    // not given to a second listener.
    const uint64_t id = next_listener_++;
    listeners_[event].push_back(Listener{id, handler});
    return id;
  }
  if (cmd == "unlisten") {
    MB_PLUGIN_ARG(event, "event", cmd, str_arg(args, "event"));
    MB_PLUGIN_ARG(id, "event", cmd, int_arg(args, "eventId"));
    auto it = listeners_.find(event);
    // An unknown event or id is no error: the answer is null either way, so a repeated unlisten
    // does no harm.
    if (it != listeners_.end())
      std::erase_if(it->second,
                    [&](const Listener& l) { return static_cast<int64_t>(l.id) == id; });
    return nullptr;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    MB_PLUGIN_ARG(event, "event", cmd, str_arg(args, "event"));
    // The lambda below captures copies of the event and payload, because it runs from the main
    // loop after the references in this call may have ended. A missing payload is sent as null.
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    // One window: emitting to it and to every window are the same. Delivered after this call
    // returns.
    post_main([this, event, payload] { send_event(event, payload); });
    return nullptr;
  }
  return unsupported("event", cmd);
}

PluginReply GtkShell::plugin_window(const std::string& cmd, const nlohmann::json&) {
  // The pointer alone does not tell whether the widget still lives, so destroyed_ is tested too
  // before GTK is asked anything.
  if (window_ == nullptr || destroyed_) return std::unexpected(std::string("window not found"));
  GtkWindow* w = GTK_WINDOW(window_);
  // Null until the window is realized; the state then has no flags, so questions such as
  // is_fullscreen answer false.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const int scale = gtk_widget_get_scale_factor(window_);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // GTK measures in logical pixels and the page is given device pixels: 1200 by 800 at scale 2 is
  // reported as 2400 by 1600.
  auto size = [&](int width, int height) {
    return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
  };
  if (cmd == "title") return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  // Measured on the web view rather than the window, so nothing around the view is counted.
  if (cmd == "inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return size(a.width, a.height);
  }
  if (cmd == "outer_size") {
    // The frame extents include the window manager's border and title bar. Before there is a GDK
    // window, the plain window size stands in.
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
  // GTK 3 has no separate setting for maximizing, so the resizable flag answers both questions.
  if (cmd == "is_resizable" || cmd == "is_maximizable") return gtk_window_get_resizable(w) != FALSE;
  if (cmd == "is_minimizable") return true;
  if (cmd == "is_closable") return gtk_window_get_deletable(w) != FALSE;
  if (cmd == "is_visible") return gtk_widget_get_visible(window_) != FALSE;
  if (cmd == "is_enabled") return gtk_widget_get_sensitive(window_) != FALSE;
  // Reads the application's preference for a dark variant, not the name of the theme in use.
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  }
  if (cmd == "get_all_windows") return nlohmann::json::array({"main"});
  if (cmd == "activity_name" || cmd == "scene_identifier") return nullptr;
  // Decides by the state read at the top of this call. The window manager carries out the change
  // later, so the page may still read the old state just after this answer.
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
  // Shares the window's answer, including its scaling and its "window not found" error.
  if (cmd == "webview_size") return plugin_window("inner_size", args);
  return unsupported("webview", cmd);
}

PluginReply GtkShell::plugin_deep_link(const std::string& cmd, const nlohmann::json&) {
  if (cmd == "get_current") {
    // The page gets null, not an empty list, when no link has arrived.
    if (deep_links_.empty()) return nullptr;
    return nlohmann::json(deep_links_);
  }
  return unsupported("deep-link", cmd);
}

PluginReply GtkShell::plugin_shortcut(const std::string& cmd, const nlohmann::json& args) {
  // keybinder_init has to run before the first bind. The flag is static because the library's
  // state belongs to the process, not to one shell.
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // Without captures the lambda converts to a plain C function, and the shell comes in as user
  // data. The pointer is the same in each call of this method, which lets a later unregister name
  // the handler that an earlier register bound.
  auto on_key = +[](const char* keystring, void* self) {
    auto* s = static_cast<GtkShell*>(self);
    // Keybinder reports the converted form, so each stored name is converted again to compare. The
    // page gets back its own spelling: "<Ctrl>K" is reported as "CommandOrControl+K" if that was
    // registered.
    for (const auto& [accel, handler] : s->shortcuts_) {
      // Only shortcuts whose names read are registered.
      if (auto k = to_keybinder(accel); !k || *k != keystring) continue;
      s->run_page_callback(handler, {{"shortcut", accel}, {"id", handler}, {"state", "Pressed"}});
    }
  };
  if (cmd == "register") {
    MB_PLUGIN_ARG(handler, "global-shortcut", cmd, int_arg(args, "handler"));
    MB_PLUGIN_ARG(accels, "global-shortcut", cmd, str_list_arg(args, "shortcuts"));
    for (const auto& accel : accels) {
      // Compares the page's spelling. A name listed twice in one call is caught as well, since the
      // first is stored before the second is tested.
      if (shortcuts_.contains(accel))
        return std::unexpected(fmt::format("shortcut {} is already registered", accel));
      MB_PLUGIN_ARG(k, "global-shortcut", cmd, to_keybinder(accel));
      if (!keybinder_bind(k.c_str(), on_key, this))
        return std::unexpected(fmt::format("failed to register shortcut {}", accel));
      // Stored only after the bind succeeded, so a name in shortcuts_ has a binding that
      // unregister can release.
      shortcuts_[accel] = handler;
    }
    return nullptr;
  }
  if (cmd == "unregister" || cmd == "unregister_all") {
    // The names are copied first because the loop below erases from shortcuts_, which must not
    // happen while iterating over it.
    std::vector<std::string> which;
    if (cmd == "unregister") {
      MB_PLUGIN_ARG(named, "global-shortcut", cmd, str_list_arg(args, "shortcuts"));
      which = std::move(named);
    } else {
      for (const auto& [accel, _] : shortcuts_) which.push_back(accel);
    }
    for (const auto& accel : which) {
      // Names that are not registered are passed over without an error.
      if (!shortcuts_.erase(accel)) continue;
      if (auto k = to_keybinder(accel)) keybinder_unbind(k->c_str(), on_key);
    }
    return nullptr;
  }
  return unsupported("global-shortcut", cmd);
}

PluginReply GtkShell::plugin_clerk(const std::string& cmd, const nlohmann::json& args) {
  // The clerk plugin must have been added to the builder, as its settings are read straight away.
  const Plugin* p = find_plugin(PluginKind::clerk);
  SecretStore& store = SecretStore::instance(p->persist_in_store ? "clerk-store" : "");
  if (cmd == "initialize") {
    if (p->publishable_key.empty())
      return std::unexpected(
          std::string("the sign-in service's publishable key is not set in this build"));
    return nlohmann::json{{"publishableKey", p->publishable_key}};
  }
  if (cmd == "get_client_authorization_header") {
    // The result has two layers: an error when the store could not be read, and an empty optional
    // when no header is kept, which the page sees as null.
    auto v = store.get("client-authorization");
    if (!v) return std::unexpected(v.error());
    if (!*v) return nullptr;
    return **v;
  }
  if (cmd == "set_client_authorization_header") {
    // A header that is absent, null or not a string stays empty here, and the stored one is then
    // removed.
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
  // The options may be nested under "options" or be the arguments themselves.
  const nlohmann::json o =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  // All options are read before any widget is made, so a refusal has nothing to destroy.
  const auto directory_read = flag_arg(o, "directory", false);
  const auto multiple_read = flag_arg(o, "multiple", false);
  const auto filters = filters_arg(o);
  // Uses `respond` by reference, so it may only be called before `respond` is moved into the
  // DialogState.
  const auto refuse = [&](const std::string& reason) {
    respond(std::unexpected(invalid_args("dialog", cmd, reason)));
  };
  if (!directory_read) return refuse(directory_read.error());
  if (!multiple_read) return refuse(multiple_read.error());
  if (!filters) return refuse(filters.error());
  const bool directory = *directory_read;
  const bool multiple = *multiple_read;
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
  for (const FileFilter& f : *filters) {
    // The new filter has a floating reference that the chooser takes over, so it is not released
    // here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* state = new DialogState{std::move(respond), multiple, &chosen_};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<DialogState*>(data);
                     // Stays null when the user cancels or closes the dialog, which is how the
                     // page tells that nothing was chosen.
                     nlohmann::json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The caller owns both the list and its strings, hence a g_free for each
                       // name and g_slist_free for the nodes.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       nlohmann::json list = nlohmann::json::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         // Recorded before the page gets its answer, so the path is already known
                         // when the page next asks to open it.
                         s->chosen->add(static_cast<char*>(it->data));
                         list.push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // The shape follows the request, not the number chosen: picking only
                       // /tmp/a.png gives ["/tmp/a.png"] with `multiple` and "/tmp/a.png" without
                       // it.
                       if (s->multiple) {
                         result = list;
                       } else if (!list.empty()) {
                         result = list[0];
                       }
                     }
                     // The responder lives inside the state, so the state is deleted only after
                     // the answer is given.
                     s->respond(result);
                     delete s;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   state);
  // Returns at once without a nested main loop; the answer comes later from the handler above, and
  // other commands are served meanwhile.
  gtk_widget_show(dialog);
}

}  // namespace marrowby_lib::shell::gtk
