#include "platform/shell/webkit_shell.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <utility>

#include "bridge_script.h"  // kBridgeScript: bridge.js, the page-side half of the bridge
#include "platform/dialog/gtk_save_dialog.h"
#include "platform/shell/channel_stream.h"
#include "platform/shell/drawing_policy.h"
#include "platform/shell/private_download.h"
#include "platform/shell/request_body.h"
#include "platform/updater/restart.h"
#include "support/log.h"

namespace sarvo::platform::shell {
namespace {

constexpr const char* kTarget = "sarvo_desktop_lib";
constexpr const char* kCloseRequested = "sarvo://close-requested";
// "ipc://localhost/channel/<id>": the stream of the page's channel <id> (channel_stream.h). A
// command's name never holds a '/' in its address (the page encodes it), so no command has it.
constexpr std::string_view kChannelStreamPath = "/channel/";

// An object address the page made for its own data (`URL.createObjectURL`).
bool is_page_object_uri(std::string_view uri) {
  constexpr std::string_view prefix = "blob:";
  if (!uri.starts_with(prefix)) return false;
  uri.remove_prefix(prefix.size());
  return uri.starts_with(app_origin) && uri.substr(std::string_view(app_origin).size()).starts_with("/");
}

// Takes the text over without copying it: the bytes stay owned by the heap string until GLib
// releases them.
GBytes* to_gbytes(std::string s) {
  auto* owned = new std::string(std::move(s));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Sends a bridge reply as it was given: its status, content type and headers, then the body.
void finish_call(WebKitURISchemeRequest* request, CallReply reply) {
  const auto size = static_cast<gint64>(reply.body.size());
  GBytes* bytes = to_gbytes(std::move(reply.body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  if (!reply.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    for (const auto& [name, value] : reply.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The key press that GDK is dispatching from the display right now (main thread). The web view
// hands a key that its page left unhandled back to GTK, as a second dispatch of a copy, for the
// window's own shortcuts: only a press dispatched from the display is a key handed to the view.
GdkEvent* key_from_display = nullptr;

void dispatch_from_display(GdkEvent* event, gpointer) {
  if (event->type != GDK_KEY_PRESS) {
    gtk_main_do_event(event);
    return;
  }
  GdkEvent* outer = std::exchange(key_from_display, event);
  gtk_main_do_event(event);
  key_from_display = outer;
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
  CallHandler call_handler;
  ShellEvents events;
  bool ready = false;
  std::optional<int> exit_code;
  bool restart = false;
  bool exiting = false;

  // Channels: senders created for one page load stop working when the page goes away.
  std::atomic<uint64_t> page_generation{1};
  std::atomic<bool> view_alive{false};
  std::mutex queue_mutex;
  std::string queued;  // the statements of the messages not yet handed to the page
  bool flush_scheduled = false;

  // The byte streams the page opened for its channels (channel_stream.h), by channel id, with the
  // page generation they belong to.
  struct OpenStream {
    uint64_t generation = 0;
    std::shared_ptr<ChannelStream> stream;
  };
  std::mutex streams_mutex;
  std::map<uint64_t, OpenStream> streams;

  // The page that the view showed is gone (another load, a web process that ended, the window
  // closed): its listeners go, so that a close request no page can answer closes the window, its
  // channels stop working and their streams end.
  void page_gone() {
    page_generation.fetch_add(1);
    {
      std::lock_guard lock(listener_mutex);
      listeners.clear();
    }
    std::map<uint64_t, OpenStream> old;
    {
      std::lock_guard lock(streams_mutex);
      old.swap(streams);
    }
    for (auto& [id, open] : old) open.stream->close();
  }

  void open_channel_stream(WebKitURISchemeRequest* request, const IncomingCall& call);

  // The stream of channel `id` of page `generation`, if the page opened one.
  std::shared_ptr<ChannelStream> stream_of(uint64_t id, uint64_t generation) {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(id);
    if (it == streams.end() || it->second.generation != generation) return nullptr;
    return it->second.stream;
  }

  // Key presses handed to the web view since its page was committed (main thread). The web view
  // queues key events and passes them to its page one at a time, while a script it is asked to
  // run goes ahead at once: an event raised by the user's own input (closing the window) carries
  // this count, and the page's bridge script delivers it once it has received as many keys.
  uint64_t keys_handed = 0;

  std::mutex listener_mutex;
  uint64_t next_listener = 1;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> listeners;  // event -> (id, channel)

  void emit_run_event(const RunEvent& event, bool* hold) {
    if (events.on_run_event) events.on_run_event(event, hold);
  }

  // Queues one message as the statement that hands it to the page: every message queued before
  // the main loop's next turn goes out in one script.
  void enqueue(const std::string& statement) {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex);
      queued += statement;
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

  void enqueue_message(uint64_t channel, const Json& message) {
    enqueue("s._dispatchChannel(" + std::to_string(channel) + "," +
            message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");");
  }

  void enqueue_samples(uint64_t channel, const Json& message, std::string_view field,
                       std::span<const float> samples) {
    static_assert(std::endian::native == std::endian::little, "Float32Array reads little-endian bytes here");
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(samples.data()), samples.size_bytes());
    std::string statement = "s._dispatchChannelSamples(" + std::to_string(channel) + "," +
                            message.dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
                            Json(std::string(field)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                            ",\"" + base64 + "\");";
    g_free(base64);
    enqueue(statement);
  }

  void flush() {
    std::string batch;
    {
      std::lock_guard lock(queue_mutex);
      batch.swap(queued);
      flush_scheduled = false;
    }
    if (!view || batch.empty()) return;
    std::string script = "(function(s){if(!s)return;" + batch + "})(window.__SARVO_SHELL__)";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool emit_event(const std::string& event, const Json& payload,
                  std::optional<uint64_t> after_keys = std::nullopt) {
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    {
      std::lock_guard lock(listener_mutex);
      auto it = listeners.find(event);
      if (it != listeners.end()) targets = it->second;
    }
    for (auto& [listener, channel] : targets) {
      Json message = {{"event", event}, {"id", listener}, {"payload", payload}};
      if (after_keys)
        enqueue("s._dispatchChannelAfterKeys(" + std::to_string(channel) + "," +
                message.dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
                std::to_string(*after_keys) + ");");
      else
        enqueue_message(channel, message);
    }
    return !targets.empty();
  }

  // The close request reaches the page behind every key typed before it.
  bool emit_close_requested() { return emit_event(kCloseRequested, Json(nullptr), keys_handed); }

  bool link_opens_externally(const std::string& url) {
    return config.link_opens_externally && config.link_opens_externally(url);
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
  // A channel whose page opened its stream writes there; any other has its messages run as
  // scripts in the page.
  bool send(const Json& message) override {
    if (!live()) return false;
    if (auto stream = impl_->stream_of(id_, generation_)) return stream->write(channel_frame(message));
    impl_->enqueue_message(id_, message);
    return true;
  }
  bool send_samples(const Json& message, std::string_view field, std::span<const float> samples) override {
    if (!live()) return false;
    if (auto stream = impl_->stream_of(id_, generation_))
      return stream->write(channel_frame(message, field, samples));
    impl_->enqueue_samples(id_, message, field, samples);
    return true;
  }
  uint64_t id() const override { return id_; }

 private:
  bool live() const { return impl_->view_alive.load() && impl_->page_generation.load() == generation_; }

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
  IncomingCall call;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) call.method = method;
  if (const char* path = webkit_uri_scheme_request_get_path(request)) call.path = path;
  SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
  if (in_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, in_headers);
    const char *key, *value;
    while (soup_message_headers_iter_next(&iter, &key, &value)) {
      std::string lower(key);
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      call.headers[lower] = value;
    }
    if (const char* origin = soup_message_headers_get_one(in_headers, "Origin")) call.sender.origin = origin;
  }
  if (webkit_uri_scheme_request_get_web_view(request) == view) call.sender.window_label = config.window.label;
  if (call.method == "POST" && call.path.starts_with(kChannelStreamPath)) {
    open_channel_stream(request, call);
    return;
  }
  // The body is read on a worker thread: the window keeps answering other calls meanwhile.
  call.read_body = [request](std::optional<uint64_t> declared, std::size_t limit, IncomingCall::BodyDone done) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    read_request_body(stream, declared, limit, std::move(done));
    if (stream) g_object_unref(stream);
  };

  if (!call_handler) {
    finish_call(request, CallReply{404, "text/plain", {}, {}});
    return;
  }
  g_object_ref(request);
  ReplySink reply = [request](CallReply answer) {
    auto shared = std::make_shared<CallReply>(std::move(answer));
    auto deliver = [request, shared] {
      finish_call(request, std::move(*shared));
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
  call_handler(std::move(call), std::move(reply));
}

void WebKitShell::Impl::open_channel_stream(WebKitURISchemeRequest* request, const IncomingCall& call) {
  auto refuse = [&](int status, const std::string& sentence) {
    finish_call(request, CallReply{status, "application/json", {{"Access-Control-Allow-Origin", app_origin}},
                                   Json(sentence).dump()});
  };
  // Only the window's own page, as for commands.
  if (!call.sender.window_label || call.sender.origin != app_origin)
    return refuse(400, "a channel's stream is only for the window's own page");
  std::string_view digits = std::string_view(call.path).substr(kChannelStreamPath.size());
  // "<id>/end": the page let go of the channel. WebKit keeps the body of a request the page
  // aborted (and reads no more of it), so only the page can say so.
  constexpr std::string_view end_suffix = "/end";
  const bool ending = digits.ends_with(end_suffix);
  if (ending) digits.remove_suffix(end_suffix.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id == 0)
    return refuse(400, "invalid channel id in a stream request");
  if (ending) {
    // It stays listed, closed: its sender's next message finds that the recipient has gone
    // (rather than going to the page as a script).
    std::shared_ptr<ChannelStream> ended = stream_of(id, page_generation.load());
    if (ended) ended->close();
    finish_call(request, CallReply{204, "text/plain", {{"Access-Control-Allow-Origin", app_origin}}, ""});
    return;
  }
  auto stream = ChannelStream::create();
  if (!stream) return refuse(500, "the channel's stream could not be made");
  // The opening frame is there before the reply goes: WebKit reads the body before it hands the
  // page the response.
  stream->write(channel_opening_frame());
  GInputStream* input = g_unix_input_stream_new(stream->take_reading_fd(), TRUE);
  {
    std::lock_guard lock(streams_mutex);
    OpenStream& open = streams[id];
    if (open.stream) open.stream->close();
    open = OpenStream{page_generation.load(), stream};
  }
  // WebKit let go of the body: nobody reads it any more.
  g_object_weak_ref(G_OBJECT(input),
                    [](gpointer data, GObject*) {
                      auto* weak = static_cast<std::weak_ptr<ChannelStream>*>(data);
                      if (auto s = weak->lock()) s->close();
                      delete weak;
                    },
                    new std::weak_ptr<ChannelStream>(stream));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(input, -1);
  g_object_unref(input);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A file the page offers as a download (a link with a `download` name to an object address of
// the page's own) is saved where the user chooses in the save dialog; a download of anything
// else, or one the user cancels, is cancelled.
struct DownloadState {
  shell::PrivateDownload download;
  bool failed = false;
};
constexpr const char* kDownloadStateKey = "sarvo-private-download";

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<WebKitShell::Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_page_object_uri(uri)) {
    log::warn(kTarget, "download refused: not an object address of the page");
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, const gchar* suggested, gpointer data) -> gboolean {
                     auto* self = static_cast<WebKitShell::Impl*>(data);
                     std::string name = std::filesystem::path(suggested ? suggested : "").filename().string();
                     shell::SaveDialogOptions options;
                     options.default_name = name.empty() ? "download" : name;
                     if (auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size()) {
                       options.filter_extensions = {name.substr(dot + 1)};
                       options.filter_name = "*." + name.substr(dot + 1);
                     }
                     g_object_ref(download);
                     dialog::show_save_dialog(
                         options, [self]() -> GtkWindow* { return self->window ? GTK_WINDOW(self->window) : nullptr; },
                         [download](dialog::SaveDialogAnswer answer) {
                           if (answer && *answer) {
                             // Written in a folder of the owner's own, then moved over the chosen
                             // file (the dialog has asked before replacing one).
                             auto prepared = shell::prepare_private_download(**answer);
                             if (!prepared) {
                               log::warn(kTarget, "download: cannot write beside the chosen file: {}", prepared.error());
                               webkit_download_cancel(download);
                               g_object_unref(download);
                               return;
                             }
                             auto* state = new DownloadState{std::move(*prepared), false};
                             g_object_set_data_full(G_OBJECT(download), kDownloadStateKey, state,
                                                    [](gpointer p) { delete static_cast<DownloadState*>(p); });
                             webkit_download_set_allow_overwrite(download, TRUE);
                             webkit_download_set_destination(download, state->download.file.c_str());
                           } else {
                             if (!answer) log::warn(kTarget, "download: the save dialog failed: {}", answer.error());
                             webkit_download_cancel(download);
                           }
                           g_object_unref(download);
                         });
                     return TRUE;
                   }),
                   self);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, gpointer) {
                     if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                       log::warn(kTarget, "download failed: {}", error ? error->message : "unknown");
                     if (auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadStateKey))) {
                       state->failed = true;
                       shell::abandon_private_download(state->download);
                     }
                   }),
                   nullptr);
  // "finished" also follows "failed".
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
                     auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadStateKey));
                     if (!state || state->failed) return;
                     if (auto moved = shell::finish_private_download(state->download); !moved)
                       log::warn(kTarget, "download: cannot move the file into place: {}", moved.error());
                   }),
                   nullptr);
}

namespace {

// The window's web context: WebKit's default one, except that its web process gives memory
// back as the user works. By default WebKit does that only near the machine's whole memory (or
// 3 GB), so a page that the user walks through for hours keeps every freed page of its heaps,
// its font and style caches and the garbage of a collector that seldom runs: in the workspace
// bench the web process grew by 8 to 9 MiB with every walk through the pages, and by 4 to 6
// MiB after a full collection. Above a fifth of the limit it drops those caches and returns
// free heap pages at each look; only above the strict share does it also drop compiled code.
// A look reads the process's whole memory map (about 18 ms of CPU for the web process's 1,800
// mappings): every 5 s that was 0.8 % of a core on an idle dashboard, every 10 s it is 0.3 %
// with the same memory over the walks; every 30 s kept 10 MiB more. It is never killed for its
// size: a page that holds a running capture must not go away. The data folders are the default
// context's, so nothing stored before moves.
WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 200);  // MB
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.95);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10);  // seconds
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    return made;
  }();
  return context;
}

}  // namespace

void WebKitShell::Impl::create_window() {
  WebKitWebContext* context = page_context();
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
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);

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
  const bool accelerated = accelerated_compositing_fits(probe_gl_devices());
  if (!accelerated) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  log::info(kTarget, "drawing {} accelerated compositing", accelerated ? "with" : "without (software GL only)");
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
    // How the window draws, for tests that check the policy they run against.
    std::printf("SARVO_DRAWING {\"accelerated_compositing\": %s}\n", accelerated ? "true" : "false");
    std::fflush(stdout);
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
                     // An object address of the page is only ever saved, never shown in the
                     // window in place of the interface.
                     if (is_page_object_uri(uri)) {
                       webkit_policy_decision_download(decision);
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
                         (button == 1 || button == 0) && self->link_opens_externally(uri)) {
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
                       self->page_gone();
                       self->keys_handed = 0;
                     }
                   }),
                   this);
  g_signal_connect(view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                     if (reinterpret_cast<GdkEvent*>(key) == key_from_display) {
                       key_from_display = nullptr;  // counted once, wherever it goes next
                       static_cast<Impl*>(data)->keys_handed++;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     // Said in the log: a page that stops answering is otherwise a mystery.
                     log::warn(kTarget, "the page's web process ended: {}",
                               reason == WEBKIT_WEB_PROCESS_CRASHED              ? "it crashed"
                               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                                    : "ended by the program");
                     static_cast<Impl*>(data)->page_gone();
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
                     return self->emit_close_requested() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->view_alive.store(false);
                     self->page_gone();
                     self->window = nullptr;
                     self->view = nullptr;
                     RunEvent destroyed;
                     destroyed.kind = RunEvent::Kind::WindowDestroyed;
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
  gdk_event_handler_set(dispatch_from_display, nullptr, nullptr);
  std::unique_ptr<WebKitShell> shell(new WebKitShell());
  auto* impl = shell->impl_.get();
  impl->application = gtk_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl->application, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                     auto* self = static_cast<Impl*>(data);
                     if (g_application_command_line_get_is_remote(cmdline)) {
                       // A later launch: its arguments and folder are ignored.
                       if (self->events.on_second_instance) self->events.on_second_instance();
                       return 0;
                     }
                     if (!self->ready) {
                       self->create_window();
                       self->ready = true;
                       if (self->events.on_ready) self->events.on_ready();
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

void WebKitShell::set_call_handler(CallHandler handler) { impl_->call_handler = std::move(handler); }
void WebKitShell::set_events(ShellEvents events) { impl_->events = std::move(events); }
const ShellConfig& WebKitShell::config() const { return impl_->config; }

int WebKitShell::run(ShellConfig config) {
  impl_->config = std::move(config);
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
  impl_->emit_run_event(RunEvent{RunEvent::Kind::Exit, impl_->exit_code, ""}, nullptr);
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
    impl_->emit_run_event(RunEvent{RunEvent::Kind::ExitRequested, code, ""}, &hold);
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
    if (!impl_->emit_close_requested())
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

namespace {
// The program's top-level window, wherever GTK lists it.
GtkWindow* application_window() {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
    if (GTK_IS_APPLICATION_WINDOW(l->data)) return GTK_WINDOW(l->data);
  return nullptr;
}
}  // namespace

std::expected<WindowState, std::string> WebKitShell::main_window_state() {
  std::expected<WindowState, std::string> result = std::unexpected(std::string("window not found"));
  run_on_main_thread([&] {
    GtkWindow* w = application_window();
    if (!w) return;
    WindowState state;
    state.visible = gtk_widget_get_visible(GTK_WIDGET(w));
    state.maximized = gtk_window_is_maximized(w);
    state.focused = gtk_window_is_active(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    state.minimized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    state.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    state.inner_width = width * state.scale_factor;
    state.inner_height = height * state.scale_factor;
    result = state;
  });
  return result;
}

std::expected<void, std::string> WebKitShell::toggle_maximize_main() {
  std::expected<void, std::string> result = std::unexpected(std::string("window not found"));
  run_on_main_thread([&] {
    GtkWindow* w = application_window();
    if (!w) return;
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    result = {};
  });
  return result;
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
                       // A dialog closed without a button (Escape, the close button) answers
                       // with its first button, the cancel one: a question is never confirmed
                       // by dismissing it.
                       if (response >= 0 && response < static_cast<int>(c->buttons.size()))
                         c->done->set_value(c->buttons[response]);
                       else
                         c->done->set_value(c->buttons.empty() ? std::string() : c->buttons.front());
                       gtk_widget_destroy(GTK_WIDGET(d));
                       delete c;
                     }),
                     ctx);
    gtk_widget_show(dialog);
  });
  return future.get();
}

}  // namespace sarvo::platform::shell
