/*
 * Turns requests from the page into calls on one ShellHost, grouped into six plugins that are
 * handed to the bridge. A handler takes its arguments from the request, calls the shell or reads
 * its configuration, and wraps the outcome as a reply, passing on the shell's error text where the
 * call can fail. The handlers hold the shell by reference, so it must outlive the bridge they are
 * registered with. Opening an address also needs the scope granted with the call, and
 * opener_allows applies that test outside a command.
 */
#include "bridge/shell_plugins.h"

namespace sarvo::bridge {
namespace {

using platform::shell::ShellHost;
using platform::shell::WindowState;

using app::CommandRequest;
using app::CommandResult;
using app::Mode;

// Returns the number after the prefix, so "__CHANNEL__:7" gives 7. Zero stands for "no channel",
// which is why the caller tests the result against it.
uint64_t parse_channel_ref(const std::string& text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return 0;
  // std::stoull throws when no number follows the prefix or when it does not fit; both end as 0
  // instead of leaving the command through an exception.
  try {
    return std::stoull(text.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

// The window a window command names with its `label`: the shell's one window, or without a label
// the calling one (which is that window too). A label that names no window is refused.
std::expected<void, std::string> named_window(ShellHost& shell, const CommandRequest& req) {
  auto label = app::optional_arg<std::string>(req, "label");
  if (!label) return std::unexpected(label.error());
  // The first star opens the std::expected, the second the optional inside it, so a request
  // without a label skips the comparison and passes.
  if (*label && **label != shell.config().window.label)
    return std::unexpected(fmt::format("window not found: {}", app::echo_prefix(**label)));
  return {};
}

// The handlers here are built in layers: on_window puts the label check before a body, and getter
// puts a read of the window state on top of that. A new window command should go through one of
// the two, or its label is ignored.
app::Plugin window_plugin(ShellHost& shell) {
  app::Plugin p;
  p.name = "window";
  // Every command of the plugin acts on the window its request names, and on no other.
  auto on_window = [&shell](std::function<CommandResult(CommandRequest&)> body) {
    // The body is moved into the returned handler because on_window has long returned when the
    // command runs.
    return [&shell, body = std::move(body)](CommandRequest& req) -> CommandResult {
      if (auto named = named_window(shell, req); !named) return app::reply_error(named.error());
      return body(req);
    };
  };
  p.commands.add("destroy", Mode::Sync, on_window([&shell](CommandRequest&) -> CommandResult {
    return app::reply_unit(shell.destroy_main());
  }));
  p.commands.add("title", Mode::Sync, on_window([&shell](CommandRequest&) -> CommandResult {
    return app::reply_value(Json(shell.config().window.title));
  }));
  // Makes a handler for one property. The state is asked from the shell at each call, so the reply
  // follows the window as it is then, and a failed read becomes an error reply without calling
  // `read`.
  auto getter = [&shell, on_window](std::function<Json(const WindowState&)> read) {
    return on_window([&shell, read](CommandRequest&) -> CommandResult {
      auto state = shell.main_window_state();
      if (!state) return app::reply_error(state.error());
      return app::reply_value(read(*state));
    });
  };
  p.commands.add("is_visible", Mode::Sync, getter([](const WindowState& w) { return Json(w.visible); }));
  p.commands.add("is_maximized", Mode::Sync, getter([](const WindowState& w) { return Json(w.maximized); }));
  p.commands.add("is_focused", Mode::Sync, getter([](const WindowState& w) { return Json(w.focused); }));
  p.commands.add("is_minimized", Mode::Sync, getter([](const WindowState& w) { return Json(w.minimized); }));
  p.commands.add("inner_size", Mode::Sync, getter([](const WindowState& w) {
                   return Json{{"width", w.inner_width}, {"height", w.inner_height}};
                 }));
  p.commands.add("scale_factor", Mode::Sync, getter([](const WindowState& w) {
                   return Json(static_cast<double>(w.scale_factor));
                 }));
  p.commands.add("internal_toggle_maximize", Mode::Sync, on_window([&shell](CommandRequest&) -> CommandResult {
    // Only a failure carries information to the page; success answers null, and the page asks
    // is_maximized for the new state.
    auto toggled = shell.toggle_maximize_main();
    if (!toggled) return app::reply_error(toggled.error());
    return app::reply_value(Json(nullptr));
  }));
  return p;
}

// The two commands are a pair: listen answers with the value add_event_listener returns, and
// unlisten takes an `eventId` together with the event name.
app::Plugin event_plugin(ShellHost& shell) {
  app::Plugin p;
  p.name = "event";
  p.commands.add("listen", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(event, app::required_arg<std::string>(req, "event"));
    SARVO_BIND(handler, app::required_arg<std::string>(req, "handler"));
    uint64_t channel = parse_channel_ref(handler);
    // Zero covers a missing prefix, an unreadable number and a literal channel 0 alike; none of
    // them reaches the shell.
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

// The reply is the label of the pressed button, so the command cannot finish before the dialog is
// answered. It is registered as Async for that wait.
app::Plugin dialog_plugin(ShellHost& shell) {
  app::Plugin p;
  p.name = "dialog";
  p.commands.add("message", Mode::Async, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(message, app::required_arg<std::string>(req, "message"));
    SARVO_BIND(title, app::optional_arg<std::string>(req, "title"));
    SARVO_BIND(kind, app::optional_arg<std::string>(req, "kind"));
    SARVO_BIND(buttons, app::optional_json_arg(req, "buttons"));
    // The order of the labels matters: cancel comes before ok in each form of `buttons`. {"ok":
    // "Save", "cancel": "Back"} becomes {"Back", "Save"}, and an object with only "ok" gives a
    // single button.
    std::vector<std::string> labels;
    if (buttons && buttons->is_object() && buttons->contains("OkCancelCustom")) {
      // {OkCancelCustom: [OK label, cancel label]}: the cancel button first, as the system lays
      // dialogs out; the reply is the pressed label.
      const Json& custom = buttons->at("OkCancelCustom");
      // Both entries must be text. ["Delete", "Keep"] becomes {"Keep", "Delete"}; a pair of
      // another shape leaves the list empty for the fallback below.
      if (custom.is_array() && custom.size() == 2 && custom[0].is_string() && custom[1].is_string())
        labels = {custom[1].get<std::string>(), custom[0].get<std::string>()};
    } else if (buttons && buttons->is_object()) {
      if (auto it = buttons->find("cancel"); it != buttons->end() && it->is_string())
        labels.push_back(it->get<std::string>());
      if (auto it = buttons->find("ok"); it != buttons->end() && it->is_string())
        labels.push_back(it->get<std::string>());
    } else if (buttons && buttons->is_string()) {
      std::string b = buttons->get<std::string>();
      if (b == "OkCancel") labels = {"Cancel", "Ok"};
      else if (b == "YesNo") labels = {"No", "Yes"};
      else labels = {"Ok"};
    }
    // Reached with no labels when `buttons` is missing or null, or is an object with no usable
    // text; the dialog still gets one button to close it.
    if (labels.empty()) labels = {"Ok"};
    auto pressed = shell.message_dialog(title.value_or(""), message, kind.value_or("info"), labels);
    if (!pressed) return app::reply_error(pressed.error());
    return app::reply_value(Json(*pressed));
  });
  return p;
}

app::Plugin opener_plugin(ShellHost& shell, UrlScopeCheck url_in_scope) {
  app::Plugin p;
  p.name = "opener";
  // The check is moved into the handler, which then owns it; the shell stays a reference.
  p.commands.add("open_url", Mode::Sync, [&shell, check = std::move(url_in_scope)](CommandRequest& req) -> CommandResult {
    SARVO_BIND(url, app::required_arg<std::string>(req, "url"));
    // Calling an empty std::function throws, so its presence is tested first; without a check no
    // address is opened.
    if (!check || !check(req.acl_scope, url))
      return app::reply_error(fmt::format("Not allowed to open url {}", app::echo_prefix(url)));
    return app::reply_unit(shell.open_external(url));
  });
  return p;
}

app::Plugin process_plugin(ShellHost& shell) {
  app::Plugin p;
  p.name = "process";
  p.commands.add("exit", Mode::Sync, [&shell](CommandRequest& req) -> CommandResult {
    SARVO_BIND(code, app::optional_arg<int64_t>(req, "code"));
    // A request without `code` exits with 0.
    shell.request_exit(static_cast<int>(code.value_or(0)));
    return app::reply_null();
  });
  p.commands.add("restart", Mode::Sync, [&shell](CommandRequest&) -> CommandResult {
    shell.request_restart();
    return app::reply_null();
  });
  return p;
}

app::Plugin app_plugin(ShellHost& shell) {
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

// The scope check goes to the opener alone, so it can be moved on to it.
void register_shell_plugins(CommandBridge& bridge, ShellHost& shell, UrlScopeCheck url_in_scope) {
  bridge.register_plugin(window_plugin(shell));
  bridge.register_plugin(event_plugin(shell));
  bridge.register_plugin(dialog_plugin(shell));
  bridge.register_plugin(opener_plugin(shell, std::move(url_in_scope)));
  bridge.register_plugin(process_plugin(shell));
  bridge.register_plugin(app_plugin(shell));
}

// Runs the access check and the scope check in the order a page's call would meet them, with the
// window and the local origin fixed.
bool opener_allows(const AccessCheck& check_access, const UrlScopeCheck& url_in_scope,
                   const std::string& url) {
  if (!check_access || !url_in_scope) return false;
  auto scope = check_access("plugin:opener|open_url", "main", true);
  // The grant alone is not enough: `scope` must hold a value before it is opened, and the address
  // must then lie inside it.
  return scope && url_in_scope(*scope, url);
}

}  // namespace sarvo::bridge
