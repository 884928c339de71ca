// The shell's built-in services as plugins: window, event, dialog, opener, process and app.
#include <gtk/gtk.h>

#include "platform/shell/webkit_shell.h"

namespace sarvo::platform::shell {
namespace {

using app::CommandRequest;
using app::CommandResult;
using app::Mode;

// Reads the number after the prefix: "__CHANNEL__:42" gives 42. A missing prefix, no digits or a
// number too large for the type gives 0, which the caller treats as invalid.
uint64_t parse_channel_ref(const std::string& text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return 0;
  try {
    return std::stoull(text.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

// Window commands. Apart from "destroy" and "title", they all go through `getter`, which finds the
// window and runs a small function on it.
app::Plugin window_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "window";
  p.commands.add("destroy", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    return app::reply_unit(shell.destroy_main());
  });
  p.commands.add("title", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    return app::reply_value(Json(shell.config().window.title));
  });
  // Wraps `read` into a handler that runs it on the main thread, where GTK calls belong. The inner
  // lambda writes to locals by reference, so this relies on run_on_main_thread returning only
  // after the lambda has run.
  auto getter = [&shell](const char* name, std::function<Json(GtkWindow*)> read) {
    return [&shell, read](CommandRequest&) -> CommandResult {
      Json value;
      bool found = false;
      run_on_main_thread([&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
          // The toplevel list can also hold dialogs and other helper windows. The first
          // application window found is the one used.
          if (GTK_IS_APPLICATION_WINDOW(l->data)) {
            value = read(GTK_WINDOW(l->data));
            found = true;
            break;
          }
        }
      });
      // `found` tells a missing window apart from a read that yields null, as the maximize toggle
      // does.
      if (!found) return app::reply_error("window not found");
      return app::reply_value(value);
    };
  };
  p.commands.add("is_visible", Mode::Sync, getter("is_visible", [](GtkWindow* w) {
                   return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
                 }));
  p.commands.add("is_maximized", Mode::Sync, getter("is_maximized", [](GtkWindow* w) {
                   return Json(static_cast<bool>(gtk_window_is_maximized(w)));
                 }));
  p.commands.add("is_focused", Mode::Sync, getter("is_focused", [](GtkWindow* w) {
                   return Json(static_cast<bool>(gtk_window_is_active(w)));
                 }));
  p.commands.add("is_minimized", Mode::Sync, getter("is_minimized", [](GtkWindow* w) {
                   // The GdkWindow exists only once the widget is realized; before that the answer
                   // is false.
                   GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
                   return Json(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
                 }));
  p.commands.add("inner_size", Mode::Sync, getter("inner_size", [](GtkWindow* w) {
                   int width = 0, height = 0;
                   gtk_window_get_size(w, &width, &height);
                   // GTK 3 reports sizes in logical pixels, and the page gets device pixels: 800 x
                   // 600 at scale 2 is sent as 1600 x 1200.
                   int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                   return Json{{"width", width * scale}, {"height", height * scale}};
                 }));
  // GTK's factor here is a whole number; it is sent as a floating-point value, 2 as 2.0.
  p.commands.add("scale_factor", Mode::Sync, getter("scale_factor", [](GtkWindow* w) {
                   return Json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
                 }));
  // An action rather than a query, but it needs the same window lookup and the same thread, so it
  // reuses `getter` and replies null.
  p.commands.add("internal_toggle_maximize", Mode::Sync,
                 getter("internal_toggle_maximize", [](GtkWindow* w) {
                   if (gtk_window_is_maximized(w))
                     gtk_window_unmaximize(w);
                   else
                     gtk_window_maximize(w);
                   return Json(nullptr);
                 }));
  return p;
}

// Event subscriptions: "listen" replies with the listener's id, and "unlisten" needs that id as
// `eventId` together with the same event name.
app::Plugin event_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "event";
  p.commands.add("listen", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(event, app::required_arg<std::string>(req, "event"));
    SARVO_BIND(handler, app::required_arg<std::string>(req, "handler"));
    uint64_t channel = parse_channel_ref(handler);
    // 0 doubles as the parse failure, so a handler that names channel 0 is refused as well.
    if (!channel) return app::reply_error("invalid event handler channel");
    return app::reply_value(Json(shell.add_event_listener(event, channel)));
  });
  p.commands.add("unlisten", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(event, app::required_arg<std::string>(req, "event"));
    SARVO_BIND(id, app::required_arg<uint64_t>(req, "eventId"));
    shell.remove_event_listener(event, id);
    return app::reply_null();
  });
  return p;
}

app::Plugin dialog_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "dialog";
  // The one asynchronous command here.
  p.commands.add("message", Mode::Async, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(message, app::required_arg<std::string>(req, "message"));
    SARVO_BIND(title, app::optional_arg<std::string>(req, "title"));
    SARVO_BIND(kind, app::optional_arg<std::string>(req, "kind"));
    SARVO_BIND(buttons, app::optional_arg<Json>(req, "buttons"));
    // Button labels in the order handed to the dialog. Each two-button form puts the declining
    // button first: {"ok": "Save", "cancel": "Back"} becomes Back, Save whatever the order of the
    // keys.
    std::vector<std::string> labels;
    if (buttons && buttons->is_object()) {
      if (auto it = buttons->find("cancel"); it != buttons->end() && it->is_string())
        labels.push_back(it->get<std::string>());
      if (auto it = buttons->find("ok"); it != buttons->end() && it->is_string())
        labels.push_back(it->get<std::string>());
    } else if (buttons && buttons->is_string()) {
      // Named button sets. A name not listed here falls back to a single Ok button instead of an
      // error.
      std::string b = buttons->get<std::string>();
      if (b == "OkCancel") labels = {"Cancel", "Ok"};
      else if (b == "YesNo") labels = {"No", "Yes"};
      else labels = {"Ok"};
    }
    // Covers absent buttons, other JSON types and an object without a usable string, such as
    // {"ok": 5}, so the dialog has at least one button.
    if (labels.empty()) labels = {"Ok"};
    // This handler runs until the shell has a result. A failure becomes an error reply, and a
    // missing `kind` counts as "info".
    auto pressed = shell.message_dialog(title.value_or(""), message, kind.value_or("info"), labels);
    if (!pressed) return app::reply_error(pressed.error());
    return app::reply_value(Json(*pressed));
  });
  return p;
}

app::Plugin opener_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "opener";
  p.commands.add("open_url", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(url, app::required_arg<std::string>(req, "url"));
    const auto& check = shell.config().url_in_scope;
    // Closed by default: with no check configured, every URL is refused. Otherwise the check
    // decides from the scope attached to this request and the URL, before anything is opened.
    if (!check || !check(req.acl_scope, url))
      return app::reply_error(fmt::format("Not allowed to open url {}", app::echo_prefix(url)));
    return app::reply_unit(shell.open_external(url));
  });
  return p;
}

// Ends or restarts the program through the shell. Both commands only ask for it and then reply
// null.
app::Plugin process_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "process";
  p.commands.add("exit", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(code, app::optional_arg<int64_t>(req, "code"));
    // An omitted code means 0. The argument arrives as 64 bits and is narrowed to int.
    shell.request_exit(static_cast<int>(code.value_or(0)));
    return app::reply_null();
  });
  p.commands.add("restart", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    shell.request_restart();
    return app::reply_null();
  });
  return p;
}

// Facts about the program, read from the shell's configuration at each call rather than copied
// when the plugin is built.
app::Plugin app_plugin(WebKitShell& shell) {
  app::Plugin p;
  p.name = "app";
  p.commands.add("version", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    return app::reply_value(Json(shell.config().version));
  });
  p.commands.add("name", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    return app::reply_value(Json(shell.config().product_name));
  });
  p.commands.add("identifier", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    return app::reply_value(Json(shell.config().application_id));
  });
  return p;
}

}  // namespace

// The handlers of every plugin keep a reference to `shell`, so it must outlive them and stay at
// the same address.
void register_builtin_plugins(WebKitShell& shell) {
  shell.register_plugin(window_plugin(shell));
  shell.register_plugin(event_plugin(shell));
  shell.register_plugin(dialog_plugin(shell));
  shell.register_plugin(opener_plugin(shell));
  shell.register_plugin(process_plugin(shell));
  shell.register_plugin(app_plugin(shell));
}

}  // namespace sarvo::platform::shell
