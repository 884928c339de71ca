#include "platform/shell/webkit_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <asio.hpp>
#include <atomic>
#include <charconv>
#include <future>
#include <mutex>

#include "bridge_script.h"  // kBridgeScript: bridge.js, the page-side half of the bridge
#include "platform/dialog/gtk_save_dialog.h"
#include "platform/shell/request_body.h"
#include "platform/updater/restart.h"
#include "support/log.h"

namespace sarvo::platform::shell {
namespace {

constexpr const char* kTarget = "sarvo_desktop_lib";
constexpr const char* kCloseRequested = "sarvo://close-requested";

std::string url_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Takes the text over without copying it: the bytes stay owned by the heap string until GLib
// releases them.
GBytes* to_gbytes(std::string s) {
  auto* owned = new std::string(std::move(s));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    std::string body, bool cors) {
  const auto size = static_cast<gint64>(body.size());
  GBytes* bytes = to_gbytes(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  if (cors) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_json_error(WebKitURISchemeRequest* request, const std::string& sentence) {
  finish_request(request, 400, "application/json", Json(sentence).dump(), true);
}

// The request's body within the bridge's limit; the declared length refuses a large body unread.
std::expected<app::Bytes, std::string> read_body(WebKitURISchemeRequest* request,
                                                 const std::map<std::string, std::string>& headers) {
  std::optional<uint64_t> declared;
  if (auto it = headers.find("content-length"); it != headers.end()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec == std::errc() && p == it->second.data() + it->second.size()) declared = n;
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  auto body = read_request_body(stream, declared);
  if (stream) g_object_unref(stream);
  return body;
}

}  // namespace

void run_on_main_thread(std::function<void()> fn) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto* call = new Call{std::move(fn), {}};
  auto future = call->done.get_future();
  g_main_context_invoke(
      ctx,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        try {
          c->fn();
        } catch (...) {
        }
        c->done.set_value();
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  future.wait();
}

struct WebKitShell::Impl {
  WebKitShell* owner = nullptr;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ShellConfig config;
  app::AppHandle* app = nullptr;
  std::vector<app::Plugin> plugins;
  app::CommandTable commands;
  std::function<void(app::AppHandle&)> setup_hook;
  std::function<void()> second_instance;
  std::function<void(app::AppHandle&, const app::RunEvent&, bool*)> run_event_handler;
  bool ready = false;
  std::optional<int> exit_code;
  bool restart = false;
  bool exiting = false;

  // Channels: senders created for one page load stop working when the page goes away.
  std::atomic<uint64_t> page_generation{1};
  std::atomic<bool> view_alive{false};
  std::mutex queue_mutex;
  std::vector<std::pair<uint64_t, std::string>> queued;  // channel id, message JSON
  bool flush_scheduled = false;

  asio::thread_pool command_threads{4};

  std::mutex listener_mutex;
  uint64_t next_listener = 1;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> listeners;  // event -> (id, channel)

  void emit_run_event(const app::RunEvent& event, bool* hold) {
    if (run_event_handler && app) run_event_handler(*app, event, hold);
    for (auto& plugin : plugins)
      if (plugin.on_run_event && app) plugin.on_run_event(*app, event);
  }

  void enqueue(uint64_t channel, std::string json) {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex);
      queued.emplace_back(channel, std::move(json));
      if (!flush_scheduled) flush_scheduled = schedule = true;
    }
    if (schedule) {
      g_main_context_invoke(
          nullptr,
          [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->flush();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void flush() {
    std::vector<std::pair<uint64_t, std::string>> batch;
    {
      std::lock_guard lock(queue_mutex);
      batch.swap(queued);
      flush_scheduled = false;
    }
    if (!view || batch.empty()) return;
    std::string script = "(function(s){if(!s)return;";
    for (auto& [id, json] : batch) {
      script += "s._dispatchChannel(" + std::to_string(id) + "," + json + ");";
    }
    script += "})(window.__SARVO_SHELL__)";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool emit_event(const std::string& event, const Json& payload) {
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    {
      std::lock_guard lock(listener_mutex);
      auto it = listeners.find(event);
      if (it != listeners.end()) targets = it->second;
    }
    for (auto& [listener, channel] : targets) {
      Json message = {{"event", event}, {"id", listener}, {"payload", payload}};
      enqueue(channel, message.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return !targets.empty();
  }

  // Whether the opener's granted open_url scope of window `main` covers `url`.
  bool opener_allows(const std::string& url) {
    if (!config.check_access || !config.url_in_scope) return false;
    auto scope = config.check_access("plugin:opener|open_url", "main", true);
    return scope && config.url_in_scope(*scope, url);
  }

  void create_window();
  void handle_asset(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request);
};

namespace {

class WebKitChannel final : public ChannelSender {
 public:
  WebKitChannel(WebKitShell::Impl* impl, uint64_t id, uint64_t generation)
      : impl_(impl), id_(id), generation_(generation) {}
  bool send(const Json& message) override {
    if (!impl_->view_alive.load() || impl_->page_generation.load() != generation_) return false;
    impl_->enqueue(id_, message.dump(-1, ' ', false, Json::error_handler_t::replace));
    return true;
  }
  uint64_t id() const override { return id_; }

 private:
  WebKitShell::Impl* impl_;
  uint64_t id_;
  uint64_t generation_;
};

}  // namespace

void WebKitShell::Impl::handle_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetReply reply;
  if (config.serve_asset) {
    reply = config.serve_asset(uri ? uri : "");
  } else {
    reply.status = 500;
    reply.content_type = "text/plain";
    std::string text = "asset not found";
    reply.body.assign(text.begin(), text.end());
  }
  const auto size = static_cast<gint64>(reply.body.size());
  GBytes* bytes = to_gbytes(std::string(reply.body.begin(), reply.body.end()));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  if (reply.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                reply.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void WebKitShell::Impl::handle_ipc(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  std::string name = url_decode(path.starts_with("/") ? std::string_view(path).substr(1) : std::string_view(path));

  if (method && std::string_view(method) == "OPTIONS") {
    finish_request(request, 204, "text/plain", "", true);
    return;
  }
  // Only window `main`'s own pages may call: the web view must be ours and the origin (which
  // names the calling frame and cannot be set by the page) our own.
  SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : nullptr;
  bool local = webkit_uri_scheme_request_get_web_view(request) == view && origin &&
               std::string_view(origin) == app_origin;
  if (!local || !method || std::string_view(method) != "POST") {
    finish_json_error(request, fmt::format("Command {} not allowed by ACL", app::echo_prefix(name)));
    return;
  }

  app::CommandRequest command;
  command.app = app;
  std::string content_type;
  if (in_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, in_headers);
    const char *key, *value;
    while (soup_message_headers_iter_next(&iter, &key, &value)) {
      std::string lower(key);
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      command.headers[lower] = value;
    }
    if (auto it = command.headers.find("content-type"); it != command.headers.end())
      content_type = it->second;
  }
  auto body = read_body(request, command.headers);
  if (!body) {
    finish_json_error(request, body.error());
    return;
  }
  // A JSON body that does not parse fails each JSON argument as "not JSON", never as missing.
  app::set_payload(command, content_type, std::move(*body));

  const app::CommandTable* table = &commands;
  if (name.starts_with("plugin:")) {
    auto bar = name.find('|');
    std::string plugin_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
    if (auto bar2 = cmd.find('|'); bar2 != std::string::npos) cmd = cmd.substr(0, bar2);
    auto access = config.check_access ? config.check_access(name, "main", local)
                                      : std::expected<Json, std::string>(std::unexpected(
                                            fmt::format("Command {} not allowed by ACL", app::echo_prefix(name))));
    if (!access) {
      finish_json_error(request, access.error());
      return;
    }
    command.acl_scope = std::move(*access);
    table = nullptr;
    for (auto& plugin : plugins)
      if (plugin.name == plugin_name) table = &plugin.commands;
    command.name = cmd;
    if (!table || !table->find(cmd)) {
      finish_json_error(request, app::command_not_found_text(name));
      return;
    }
  } else {
    command.name = name;
    if (!commands.find(name)) {
      finish_json_error(request, app::command_not_found_text(name));
      return;
    }
  }

  g_object_ref(request);
  auto responder = [request](app::CommandResult result) {
    auto encoded = std::make_shared<app::EncodedReply>(app::encode_reply(std::move(result)));
    auto deliver = [request, encoded] {
      finish_request(request, encoded->status, encoded->content_type, std::move(encoded->body), true);
      g_object_unref(request);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver();
    } else {
      auto* fn = new std::function<void()>(std::move(deliver));
      g_main_context_invoke(
          nullptr,
          [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
          },
          fn);
    }
  };
  // Requests are delivered on the command threads, never on the GTK main thread: a synchronous
  // command that waits (a sync pass, a device) must not freeze the window. Shell services hop to
  // the main thread themselves where GTK needs it.
  asio::post(command_threads, [this, table, command = std::move(command), responder]() mutable {
    app::dispatch_command(*table, app->runtime(), std::move(command), responder);
  });
}

void WebKitShell::Impl::create_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {app_scheme, ipc_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context, app_scheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->handle_asset(request); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, ipc_scheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->handle_ipc(request); },
      this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (const char* console = g_getenv("SARVO_WEB_CONSOLE"); console && *console) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Which page the window shows, for tests that drive the window from outside: one line
    // "SARVO_PAGE {"path": ..., "title": ...}" whenever the address or the title changes. The
    // path only: a query or fragment may carry a code.
    auto report_page = +[](WebKitWebView* view, GParamSpec*, gpointer) {
      const char* uri = webkit_web_view_get_uri(view);
      const char* title = webkit_web_view_get_title(view);
      std::string path = uri ? uri : "";
      if (path.starts_with(app_origin)) path.erase(0, std::string_view(app_origin).size());
      path = path.substr(0, path.find_first_of("?#"));
      Json line = {{"path", path}, {"title", title ? title : ""}};
      std::printf("SARVO_PAGE %s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      std::fflush(stdout);
    };
    g_signal_connect(view, "notify::uri", G_CALLBACK(report_page), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(report_page), nullptr);
  }

  // Navigation stays on our own origin; links meant for a new window (or clicked with Ctrl or
  // Shift) to http, https, mailto or tel addresses go to the system's default handler when the
  // opener's URL scope for window `main` allows them.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     std::string uri = webkit_uri_request_get_uri(req);
                     bool ours = uri.starts_with(std::string(app_origin) + "/") || uri == app_origin;
                     bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                     if (ours && !new_window) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     guint mods = webkit_navigation_action_get_modifiers(action);
                     guint button = webkit_navigation_action_get_mouse_button(action);
                     bool link = webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
                     bool external_scheme = uri.starts_with("http:") || uri.starts_with("https:") ||
                                            uri.starts_with("mailto:") || uri.starts_with("tel:");
                     bool modifier = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
                     bool blocked_modifier = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
                     // The same scope as the opener's open_url: a link cannot open in the
                     // system browser what a page's call could not.
                     if (link && external_scheme && (new_window || modifier) && !blocked_modifier &&
                         (button == 1 || button == 0) && self->opener_allows(uri)) {
                       (void)self->owner->open_external(uri);
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && self->config.on_page_loaded) self->config.on_page_loaded();
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       self->page_generation.fetch_add(1);
                       std::lock_guard lock(self->listener_mutex);
                       self->listeners.clear();
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     static_cast<Impl*>(data)->page_generation.fetch_add(1);
                   }),
                   this);

  window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(window, config.window.min_width, config.window.min_height);
  const auto& icon = config.window.icon_rgba;
  int n = config.window.icon_size;
  if (static_cast<int>(icon.size()) == n * n * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  view_alive.store(true);

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     // The page may hold the close: it decides and destroys the window itself.
                     return self->emit_event(kCloseRequested, Json(nullptr)) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->view_alive.store(false);
                     self->page_generation.fetch_add(1);
                     self->window = nullptr;
                     self->view = nullptr;
                     app::RunEvent destroyed;
                     destroyed.kind = app::RunEvent::Kind::WindowDestroyed;
                     destroyed.window_label = "main";
                     self->emit_run_event(destroyed, nullptr);
                     // The last window is gone: the shell asks to exit, without an exit code.
                     self->owner->request_exit(std::nullopt);
                   }),
                   this);

  std::string start = std::string(app_origin) + config.window.start_path;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

WebKitShell::WebKitShell() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

WebKitShell::~WebKitShell() {
  if (impl_->application) g_object_unref(impl_->application);
}

std::unique_ptr<WebKitShell> WebKitShell::create_or_hand_over(const std::string& application_id,
                                                              int* exit_status) {
  (void)updater::startup_executable();  // read before any update can replace the file
  gtk_init(nullptr, nullptr);
  std::unique_ptr<WebKitShell> shell(new WebKitShell());
  auto* impl = shell->impl_.get();
  impl->application = gtk_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl->application, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                     auto* self = static_cast<Impl*>(data);
                     if (g_application_command_line_get_is_remote(cmdline)) {
                       // A later launch: its arguments and folder are ignored.
                       if (self->second_instance) self->second_instance();
                       return 0;
                     }
                     if (!self->ready) {
                       self->create_window();
                       self->ready = true;
                       if (self->setup_hook && self->app) self->setup_hook(*self->app);
                       for (auto& plugin : self->plugins)
                         if (plugin.setup && self->app) plugin.setup(*self->app);
                       app::RunEvent ready;
                       self->emit_run_event(ready, nullptr);
                     }
                     return 0;
                   }),
                   impl);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->application), nullptr, &error)) {
    // Without a session bus the application runs without the guard.
    if (error) g_error_free(error);
  }
  if (g_application_get_is_remote(G_APPLICATION(impl->application))) {
    char arg0[] = "sarvo-desktop";
    char* argv[] = {arg0, nullptr};
    *exit_status = g_application_run(G_APPLICATION(impl->application), 1, argv);
    return nullptr;
  }
  return shell;
}

void WebKitShell::set_second_instance_handler(std::function<void()> handler) {
  impl_->second_instance = std::move(handler);
}
void WebKitShell::register_plugin(app::Plugin plugin) { impl_->plugins.push_back(std::move(plugin)); }
void WebKitShell::set_setup_hook(std::function<void(app::AppHandle&)> hook) {
  impl_->setup_hook = std::move(hook);
}
void WebKitShell::set_command_handler(app::CommandTable table) { impl_->commands = std::move(table); }
void WebKitShell::set_run_event_handler(
    std::function<void(app::AppHandle&, const app::RunEvent&, bool*)> handler) {
  impl_->run_event_handler = std::move(handler);
}
const ShellConfig& WebKitShell::config() const { return impl_->config; }

int WebKitShell::run(ShellConfig config, app::AppHandle& app) {
  impl_->config = std::move(config);
  impl_->app = &app;
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<WebKitShell*>(data)->request_exit(std::nullopt);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  // Keep the application alive between the last window and the decision to exit.
  g_application_hold(G_APPLICATION(impl_->application));
  char arg0[] = "sarvo-desktop";
  char* argv[] = {arg0, nullptr};
  g_application_run(G_APPLICATION(impl_->application), 1, argv);
  impl_->emit_run_event(app::RunEvent{app::RunEvent::Kind::Exit, impl_->exit_code, ""}, nullptr);
  if (impl_->restart) {
    // The path read at start-up: an installed update has replaced the file there, while
    // /proc/self/exe still names the old, deleted one.
    std::string failure = updater::restart_executable(updater::startup_executable());
    sarvo::log::error(kTarget, "restart failed: {}", failure);
  }
  return impl_->exit_code.value_or(0);
}

void WebKitShell::request_exit(std::optional<int> code) {
  run_on_main_thread([this, code] {
    if (impl_->exiting) return;
    bool hold = false;
    impl_->emit_run_event(app::RunEvent{app::RunEvent::Kind::ExitRequested, code, ""}, &hold);
    if (hold) return;
    impl_->exiting = true;
    impl_->exit_code = code.value_or(0);
    if (impl_->window) {
      GtkWidget* w = impl_->window;
      impl_->window = nullptr;
      gtk_widget_destroy(w);
    }
    g_application_release(G_APPLICATION(impl_->application));
    g_application_quit(G_APPLICATION(impl_->application));
  });
}

void WebKitShell::request_restart() {
  impl_->restart = true;
  request_exit(0);
}

bool WebKitShell::main_window_exists() {
  bool exists = false;
  run_on_main_thread([&] { exists = impl_->window != nullptr; });
  return exists;
}

std::expected<void, std::string> WebKitShell::request_close_main() {
  std::expected<void, std::string> result;
  run_on_main_thread([&] {
    if (!impl_->window) {
      result = std::unexpected(std::string("window not found"));
      return;
    }
    // A close request raises the page's close-requested event; it does not destroy the window.
    if (!impl_->emit_event(kCloseRequested, Json(nullptr)))
      result = std::unexpected(std::string("no close-requested listener in the page"));
  });
  return result;
}

namespace {
template <class F>
std::expected<void, std::string> with_window(WebKitShell::Impl* impl, F&& f) {
  std::expected<void, std::string> result;
  run_on_main_thread([&] {
    if (!impl->window) {
      result = std::unexpected(std::string("window not found"));
      return;
    }
    f(GTK_WINDOW(impl->window));
  });
  return result;
}
}  // namespace

std::expected<void, std::string> WebKitShell::unminimize_main() {
  return with_window(impl_.get(), [](GtkWindow* w) { gtk_window_deiconify(w); });
}
std::expected<void, std::string> WebKitShell::show_main() {
  return with_window(impl_.get(), [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
std::expected<void, std::string> WebKitShell::focus_main() {
  return with_window(impl_.get(), [](GtkWindow* w) {
    gtk_window_present_with_time(w, static_cast<guint32>(g_get_monotonic_time() / 1000));
  });
}

std::expected<void, std::string> WebKitShell::destroy_main() {
  return with_window(impl_.get(), [this](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

std::expected<void, std::string> WebKitShell::open_external(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no default handler";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

std::expected<std::optional<std::filesystem::path>, std::string> WebKitShell::save_dialog(
    const SaveDialogOptions& options) {
  // Modal to window `main`; the lookup runs on the GTK thread.
  return dialog::gtk_save_dialog(options, nullptr, [impl = impl_.get()]() -> GtkWindow* {
    return impl->window ? GTK_WINDOW(impl->window) : nullptr;
  });
}

std::shared_ptr<ChannelSender> WebKitShell::channel(uint64_t id) {
  return std::make_shared<WebKitChannel>(impl_.get(), id, impl_->page_generation.load());
}

uint64_t WebKitShell::add_event_listener(const std::string& event, uint64_t channel_id) {
  std::lock_guard lock(impl_->listener_mutex);
  uint64_t id = impl_->next_listener++;
  impl_->listeners[event].emplace_back(id, channel_id);
  return id;
}

void WebKitShell::remove_event_listener(const std::string& event, uint64_t listener_id) {
  std::lock_guard lock(impl_->listener_mutex);
  auto& list = impl_->listeners[event];
  std::erase_if(list, [&](const auto& p) { return p.first == listener_id; });
}

std::expected<std::string, std::string> WebKitShell::message_dialog(
    const std::string& title, const std::string& message, const std::string& kind,
    const std::vector<std::string>& buttons) {
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected(std::string("message dialog called on the main thread"));
  auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = done->get_future();
  run_on_main_thread([&, done] {
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                                               GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    struct Ctx {
      std::vector<std::string> buttons;
      std::shared_ptr<std::promise<std::expected<std::string, std::string>>> done;
    };
    auto* ctx = new Ctx{buttons, done};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       auto* c = static_cast<Ctx*>(data);
                       if (response >= 0 && response < static_cast<int>(c->buttons.size()))
                         c->done->set_value(c->buttons[response]);
                       else
                         c->done->set_value(c->buttons.empty() ? std::string() : c->buttons.back());
                       gtk_widget_destroy(GTK_WIDGET(d));
                       delete c;
                     }),
                     ctx);
    gtk_widget_show(dialog);
  });
  return future.get();
}

}  // namespace sarvo::platform::shell
