// The shell's built-in plugins over the platform-neutral host interface: what each command asks
// of the shell and what it replies, with the host's failures passed on.
#include <gtest/gtest.h>

#include "bridge/shell_plugins.h"
#include "support/app_fixture.h"

namespace sarvo::bridge {
namespace {

using platform::shell::WindowState;

// The host side of the shell: records every call, answers from its fields.
class FakeHost : public platform::shell::ShellHost {
 public:
  // Calls that FakeHost does not log itself are forwarded here, so a test reads their effects from
  // this object (opened_urls, for one) and not from `calls`.
  platform::shell::FakeShell services;
  // An empty optional stands for a missing main window. The default values are the ones the
  // command table expects back: inner_size replies 2560 by 1600, and the scale of 2 comes back as
  // 2.0 because it is a floating-point number in the reply.
  std::optional<WindowState> window = WindowState{true, false, true, false, 2560, 1600, 2};
  // Exit, restart, destroy, the two listener calls and dialogs are logged here in call order.
  // Toggling, state queries and forwarded calls are not, so an empty list says nothing about
  // those.
  std::vector<std::string> calls;
  // One entry for each dialog shown, with the labels in the order the host received them; the text
  // in `calls` leaves the buttons out.
  std::vector<std::vector<std::string>> dialog_buttons;
  // Returned for every dialog whatever buttons it offered, so a reply of "Yes" to a dialog with
  // only "Ok" shows that the host's answer is passed on unmapped.
  std::string pressed = "Yes";
  platform::shell::ShellConfig shell_config;

  void set_call_handler(platform::shell::CallHandler) override {}
  void set_events(platform::shell::ShellEvents) override {}
  int run(platform::shell::ShellConfig) override { return 0; }
  const platform::shell::ShellConfig& config() const override { return shell_config; }
  std::string page_origin() const override { return "sarvo://localhost"; }

  // Follows the same field as the state queries, so resetting `window` makes the whole host agree
  // that there is no window.
  bool main_window_exists() override { return window.has_value(); }
  std::expected<void, std::string> request_close_main() override { return services.request_close_main(); }
  std::expected<void, std::string> unminimize_main() override { return services.unminimize_main(); }
  std::expected<void, std::string> show_main() override { return services.show_main(); }
  std::expected<void, std::string> focus_main() override { return services.focus_main(); }
  std::expected<void, std::string> open_external(const std::string& url) override {
    return services.open_external(url);
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(
      const platform::shell::SaveDialogOptions& options) override {
    return services.save_dialog(options);
  }
  std::shared_ptr<platform::shell::ChannelSender> channel(uint64_t id) override { return services.channel(id); }

  // A missing code is logged as "exit:none", distinct from "exit:0". The table expects "exit:0"
  // for an exit without arguments, so the plugin itself has to supply the zero.
  void request_exit(std::optional<int> code) override {
    calls.push_back("exit:" + (code ? std::to_string(*code) : std::string("none")));
  }
  void request_restart() override { calls.push_back("restart"); }
  // Logs before it looks for the window, so even a failed attempt leaves "destroy" behind. An
  // empty `calls` therefore proves that the command was refused before it reached the host. The
  // window field stays set after a successful call.
  std::expected<void, std::string> destroy_main() override {
    calls.push_back("destroy");
    if (!window) return std::unexpected(std::string("window not found"));
    return {};
  }
  std::expected<WindowState, std::string> main_window_state() override {
    if (!window) return std::unexpected(std::string("window not found"));
    return *window;
  }
  // Flips the field in place and logs nothing; a test has to compare window->maximized before and
  // after to notice the call.
  std::expected<void, std::string> toggle_maximize_main() override {
    if (!window) return std::unexpected(std::string("window not found"));
    window->maximized = !window->maximized;
    return {};
  }
  // The id is a fixed 7, so the "ok 7" row shows that listen replies with the id the host chose,
  // not with the channel number 42.
  uint64_t add_event_listener(const std::string& event, uint64_t channel_id) override {
    calls.push_back("listen:" + event + ":" + std::to_string(channel_id));
    return 7;
  }
  void remove_event_listener(const std::string& event, uint64_t listener_id) override {
    calls.push_back("unlisten:" + event + ":" + std::to_string(listener_id));
  }
  std::expected<std::string, std::string> message_dialog(const std::string& title, const std::string& message,
                                                         const std::string& kind,
                                                         const std::vector<std::string>& buttons) override {
    calls.push_back("dialog:" + title + ":" + message + ":" + kind);
    dialog_buttons.push_back(buttons);
    return pressed;
  }
};

// Holds one host, one bridge and the plugins registered between them. The host is declared before
// the bridge, so it is destroyed after the bridge whose plugins were registered against it. The
// table tests build a new fixture for each row, which keeps logged calls and a toggled window from
// leaking into the next one.
struct PluginsFixture {
  testing::AppFixture fx;
  FakeHost host;
  CommandBridge bridge{BridgeSettings{"sarvo://localhost", "main", {}}, 1};

  PluginsFixture() {
    host.shell_config.window.title = "Sarvo";
    host.shell_config.version = "0.5.2";
    host.shell_config.product_name = "Sarvo";
    host.shell_config.application_id = "app.korvane.desktop";
    // A scope grants the addresses it lists under "url", exactly.
    register_shell_plugins(bridge, host, [](const Json& scope, const std::string& url) {
      // value() throws on a Json that is not an object, so the type is tested first. A null scope,
      // the default in call(), thus grants nothing instead of raising an exception.
      return scope.is_object() && scope.value("url", "") == url;
    });
  }

  // Runs a command straight from the plugin's own table and puts the given scope into the request
  // as it is; no grant is looked up for it. An unknown plugin name comes back as an error reply,
  // so a misspelt row fails its comparison.
  app::CommandResult call(std::string plugin, std::string command, Json args = Json::object(),
                          Json scope = nullptr) {
    for (const auto& p : bridge.plugins()) {
      if (p.name != plugin) continue;
      // Moving the arguments inside the loop is sound because the first matching plugin returns,
      // so no later round sees the emptied values.
      auto req = fx.request(std::move(command), std::move(args));
      req.acl_scope = std::move(scope);
      return testing::call(p.commands, fx.runtime, std::move(req));
    }
    return app::reply_error("no plugin " + plugin);
  }
};

// Folds success and failure into one text, so a single comparison checks both the outcome and its
// JSON. A host error of window not found becomes: error "window not found", with the quotes from
// dump(). std::get throws if a successful command replied with something other than Json.
std::string shown(const app::CommandResult& r) {
  return r ? "ok " + std::get<Json>(*r).dump() : "error " + r.error().dump();
}

// Comparing whole vectors catches a missing, an additional and a misplaced plugin alike.
TEST(ShellPlugins, RegisteredInOrder) {
  PluginsFixture p;
  std::vector<std::string> names;
  for (const auto& plugin : p.bridge.plugins()) names.push_back(plugin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"window", "event", "dialog", "opener", "process", "app"}));
}

// Each row gives the arguments, the scope, the expected reply and the calls the host must have
// logged. For listen, the number after "__CHANNEL__:" becomes the channel id, so "__CHANNEL__:42"
// is logged with 42, while a bare "42" is refused and nothing is logged.
TEST(ShellPlugins, CommandsAndTheirReplies) {
  struct Row {
    const char* plugin;
    const char* command;
    Json args;
    Json scope;
    std::string reply;
    std::vector<std::string> calls;
  } rows[] = {
      {"window", "title", {}, nullptr, "ok \"Sarvo\"", {}},
      {"window", "is_visible", {}, nullptr, "ok true", {}},
      {"window", "is_maximized", {}, nullptr, "ok false", {}},
      {"window", "is_focused", {}, nullptr, "ok true", {}},
      {"window", "is_minimized", {}, nullptr, "ok false", {}},
      {"window", "inner_size", {}, nullptr, R"(ok {"width":2560,"height":1600})", {}},
      {"window", "scale_factor", {}, nullptr, "ok 2.0", {}},
      {"window", "internal_toggle_maximize", {}, nullptr, "ok null", {}},
      {"window", "destroy", {}, nullptr, "ok null", {"destroy"}},
      {"event", "listen", Json{{"event", "sarvo://close-requested"}, {"handler", "__CHANNEL__:42"}}, nullptr,
       "ok 7", {"listen:sarvo://close-requested:42"}},
      {"event", "listen", Json{{"event", "e"}, {"handler", "42"}}, nullptr,
       "error \"invalid event handler channel\"", {}},
      {"event", "unlisten", Json{{"event", "e"}, {"eventId", 7}}, nullptr, "ok null", {"unlisten:e:7"}},
      {"opener", "open_url", Json{{"url", "https://sarvo.example/help"}}, Json{{"url", "https://sarvo.example/help"}},
       "ok null", {}},
      {"opener", "open_url", Json{{"url", "https://elsewhere.invalid/"}}, Json{{"url", "https://sarvo.example/help"}},
       "error \"Not allowed to open url https://elsewhere.invalid/\"", {}},
      {"opener", "open_url", Json{{"url", "https://sarvo.example/help"}}, nullptr,
       "error \"Not allowed to open url https://sarvo.example/help\"", {}},
      {"process", "exit", Json{{"code", 7}}, nullptr, "ok null", {"exit:7"}},
      {"process", "exit", {}, nullptr, "ok null", {"exit:0"}},
      {"process", "restart", {}, nullptr, "ok null", {"restart"}},
      {"app", "version", {}, nullptr, "ok \"0.5.2\"", {}},
      {"app", "name", {}, nullptr, "ok \"Sarvo\"", {}},
      {"app", "identifier", {}, nullptr, "ok \"app.korvane.desktop\"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.plugin) + "|" + row.command + " " + row.args.dump());
    PluginsFixture p;
    // A row's `{}` makes a null Json, which is replaced by an empty object so that the command
    // sees an argument object with no keys.
    auto args = row.args.is_null() ? Json::object() : row.args;
    EXPECT_EQ(shown(p.call(row.plugin, row.command, args, row.scope)), row.reply);
    // Compared for failing rows too: a refused listen must leave the log empty.
    EXPECT_EQ(p.host.calls, row.calls);
  }
  // Only an address inside the scope reaches the system's handler.
  PluginsFixture p;
  (void)p.call("opener", "open_url", Json{{"url", "https://elsewhere.invalid/"}}, Json{{"url", "x"}});
  (void)p.call("opener", "open_url", Json{{"url", "https://sarvo.example/a"}}, Json{{"url", "https://sarvo.example/a"}});
  // The first call fails because "x" differs from its address. The exact list also shows that the
  // accepted address was opened once.
  EXPECT_EQ(p.host.services.opened_urls, (std::vector<std::string>{"https://sarvo.example/a"}));
}

TEST(ShellPlugins, WithoutTheWindowTheWindowCommandsFail) {
  PluginsFixture p;
  // The window goes away after registration, so the commands have to ask the host when they are
  // called. title is not in the list below: FakeHost keeps that text in shell_config, not in
  // `window`.
  p.host.window.reset();
  for (const char* command : {"is_visible", "is_maximized", "is_focused", "is_minimized", "inner_size",
                              "scale_factor", "internal_toggle_maximize", "destroy"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(shown(p.call("window", command)), "error \"window not found\"");
  }
}

// A window command acts on the window its label names and on no other: a label that names no
// window is refused before the shell is asked anything.
TEST(ShellPlugins, WindowCommandsActOnlyOnTheWindowTheirLabelNames) {
  // A missing or null label means the calling window. Anything else must match exactly: "Main" and
  // the empty string are labels of no window. The label of 1,048,576 letters is cut to 64 plus an
  // ellipsis in the error, so the reply stays short. A number is refused while the arguments are
  // read, with a different message.
  struct Row {
    const char* name;
    Json args;
    std::string reply;
    std::vector<std::string> calls;
  } rows[] = {
      {"destroy_main", Json{{"label", "main"}}, "ok null", {"destroy"}},
      {"destroy_calling_window", Json::object(), "ok null", {"destroy"}},
      {"destroy_null_label", Json{{"label", nullptr}}, "ok null", {"destroy"}},
      {"destroy_other", Json{{"label", "not-main"}}, "error \"window not found: not-main\"", {}},
      {"destroy_empty", Json{{"label", ""}}, "error \"window not found: \"", {}},
      {"destroy_case", Json{{"label", "Main"}}, "error \"window not found: Main\"", {}},
      {"destroy_long", Json{{"label", std::string(1 << 20, 'w')}},
       "error \"window not found: " + std::string(64, 'w') + "\u2026\"", {}},
      {"destroy_not_text", Json{{"label", 1}},
       "error \"invalid args `label` for command `destroy`: invalid type: integer `1`, expected a string\"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PluginsFixture p;
    EXPECT_EQ(shown(p.call("window", "destroy", row.args)), row.reply);
    EXPECT_EQ(p.host.calls, row.calls);
  }
  for (const char* command : {"title", "is_visible", "is_maximized", "is_focused", "is_minimized", "inner_size",
                              "scale_factor", "internal_toggle_maximize"}) {
    SCOPED_TRACE(command);
    PluginsFixture p;
    // Toggling is not logged by the host, so the state is remembered here to show that the refused
    // call changed nothing.
    bool maximized = p.host.window->maximized;
    EXPECT_EQ(shown(p.call("window", command, Json{{"label", "second"}})), "error \"window not found: second\"");
    EXPECT_EQ(p.host.window->maximized, maximized);
    // Only the outcome matters here, so the prefix is enough: "er" would begin an error and "ok" a
    // success.
    EXPECT_NE(shown(p.call("window", command, Json{{"label", "main"}})).substr(0, 2), "er");
  }
}

// The buttons argument is read where it stands: a deeply nested value neither crashes the
// command nor changes its default.
TEST(ShellPlugins, MessageDialogWithDeeplyNestedButtons) {
  // Built from the inside out: each round wraps the previous value in a new array, so the
  // outermost array has exactly one element.
  Json nested = Json::array();
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(nested));  // moved, never copied
    nested = std::move(outer);
  }
  Json args{{"message", "m"}};
  args["buttons"] = Json::object();
  // Moved again, because copying a Json array recurses through its levels and 100,000 of them
  // could exhaust the stack.
  args["buttons"]["OkCancelCustom"] = std::move(nested);
  PluginsFixture p;
  EXPECT_EQ(shown(p.call("dialog", "message", std::move(args))), "ok \"Yes\"");
  ASSERT_EQ(p.host.dialog_buttons.size(), 1u);
  // One element is not the pair of labels that OkCancelCustom needs, so the dialog falls back to
  // the single "Ok" button.
  EXPECT_EQ(p.host.dialog_buttons[0], (std::vector<std::string>{"Ok"}));
}

// The host gets the cancelling label first and the confirming one last. The pair in OkCancelCustom
// is written the other way round, so ["Quit", "Keep capturing"] arrives as "Keep capturing",
// "Quit". Unknown text, an empty object or a list of one label falls back to "Ok". A missing title
// becomes empty text and a missing kind becomes "info", which gives "dialog::m:info".
TEST(ShellPlugins, MessageDialogButtons) {
  struct Row {
    const char* name;
    Json args;
    std::vector<std::string> buttons;
    std::string call;
  } rows[] = {
      {"default", Json{{"message", "m"}}, {"Ok"}, "dialog::m:info"},
      {"ok_cancel", Json{{"message", "m"}, {"buttons", "OkCancel"}, {"title", "T"}, {"kind", "warning"}},
       {"Cancel", "Ok"}, "dialog:T:m:warning"},
      {"yes_no", Json{{"message", "m"}, {"buttons", "YesNo"}}, {"No", "Yes"}, "dialog::m:info"},
      {"other_text", Json{{"message", "m"}, {"buttons", "Ok"}}, {"Ok"}, "dialog::m:info"},
      {"custom_labels", Json{{"message", "m"}, {"buttons", {{"ok", "Quit"}, {"cancel", "Stay"}}}},
       {"Stay", "Quit"}, "dialog::m:info"},
      {"ok_cancel_custom", Json{{"message", "m"}, {"buttons", {{"OkCancelCustom", Json::array({"Quit", "Keep capturing"})}}}, {"kind", "warning"}},
       {"Keep capturing", "Quit"}, "dialog::m:warning"},
      {"ok_cancel_custom_malformed", Json{{"message", "m"}, {"buttons", {{"OkCancelCustom", Json::array({"Quit"})}}}}, {"Ok"}, "dialog::m:info"},
      {"custom_without_labels", Json{{"message", "m"}, {"buttons", Json::object()}}, {"Ok"}, "dialog::m:info"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PluginsFixture p;
    EXPECT_EQ(shown(p.call("dialog", "message", row.args)), "ok \"Yes\"");
    // Stops the test when no dialog was shown, since the next line reads the first entry.
    ASSERT_EQ(p.host.dialog_buttons.size(), 1u);
    EXPECT_EQ(p.host.dialog_buttons[0], row.buttons);
    EXPECT_EQ(p.host.calls, (std::vector<std::string>{row.call}));
  }
  // The message is the one argument without a default: leaving it out is an error that names the
  // missing key.
  PluginsFixture p;
  EXPECT_EQ(shown(p.call("dialog", "message", Json::object())),
            "error \"invalid args `message` for command `message`: command message missing required key message\"");
}

// A link goes to the system browser only where window `main`'s open_url grant would let a call.
TEST(ShellPlugins, LinksFollowTheOpenersGrant) {
  // Has no type test, unlike the fixture's matcher, so it relies on `grant` handing it an object;
  // value() would throw on anything else.
  auto in_scope = [](const Json& scope, const std::string& url) { return scope.value("url", "") == url; };
  // Answers only for this exact command, window and origin, so the first expectation below passes
  // only if opener_allows asks for precisely these three.
  AccessCheck grant = [](std::string_view command, std::string_view window, bool local) -> std::expected<Json, std::string> {
    if (command == "plugin:opener|open_url" && window == "main" && local) return Json{{"url", "https://a.test/"}};
    return std::unexpected(std::string("refused"));
  };
  AccessCheck refuse = [](std::string_view, std::string_view, bool) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("refused"));
  };
  EXPECT_TRUE(opener_allows(grant, in_scope, "https://a.test/"));
  EXPECT_FALSE(opener_allows(grant, in_scope, "https://b.test/"));
  EXPECT_FALSE(opener_allows(refuse, in_scope, "https://a.test/"));
  // An empty check or an empty matcher refuses as well: with nobody to ask, the link is not
  // opened.
  EXPECT_FALSE(opener_allows({}, in_scope, "https://a.test/"));
  EXPECT_FALSE(opener_allows(grant, {}, "https://a.test/"));
}

}  // namespace
}  // namespace sarvo::bridge
