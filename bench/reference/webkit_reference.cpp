// A bare WebKitGTK window, the reference for the program's start-up and memory figures: one GTK 3
// application window of 1280x800 holding one web view, which loads one small page served from
// memory through a custom scheme. Like the program, it registers its application on the session
// bus named by DBUS_SESSION_BUS_ADDRESS and runs without that guard when there is no bus, and it
// quits on SIGINT and SIGTERM. At every finished load it prints "LOADED <epoch ms>" on standard
// output, as the program's shell harness does.
//
//   sarvo-webkit-reference [--without-accelerated-compositing]
//                          [--meter <interval ms> <width px> <height px> <compositing on|off>]
//
// The first option draws as the program does where only software GL is available (the web view's
// hardware-acceleration policy "never"); without it the web view keeps WebKit's default.
// With `--meter <interval ms> <width px> <height px> <compositing on|off>` its page is a bare level
// meter instead, the reference of the program's recording page: one bar of that size whose fill
// follows a level that the page asks the window for every interval (a request to its custom
// scheme, as the program's page asks its own), computed from the default PulseAudio source (the
// RMS of the last 10 ms captured, shown on the same decibel scale), and drawn with or without accelerated compositing as the
// program draws. The page's console goes to standard output.
#include <glib-unix.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr char kScheme[] = "reference";
constexpr char kStart[] = "reference://localhost/index.html";
constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference</title></head>"
    "<body><p>Reference page.</p></body></html>";

GtkWidget* main_window = nullptr;
bool without_accelerated_compositing = false;

struct MeterMode {
  bool on = false;
  int interval_ms = 100;
  int width = 300, height = 8;
};
MeterMode meter;
std::atomic<float> level{0.0f};

// The RMS of every 10 ms of the default source, the last one kept in `level`.
void capture_levels() {
  constexpr int kRate = 48000, kChannels = 2, kFrames = kRate / 100;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = kFrames * kChannels * sizeof(float);
  int error = 0;
  pa_simple* source = pa_simple_new(nullptr, "reference", PA_STREAM_RECORD, nullptr, "level", &spec, nullptr, &attr, &error);
  if (!source) {
    std::fprintf(stderr, "reference: no PulseAudio source: %s\n", pa_strerror(error));
    return;
  }
  std::vector<float> block(kFrames * kChannels);
  while (pa_simple_read(source, block.data(), block.size() * sizeof(float), &error) >= 0) {
    double sum = 0;
    for (float x : block) sum += double(x) * x;
    level.store(static_cast<float>(std::sqrt(sum / block.size())));
  }
  pa_simple_free(source);
}

std::string meter_page() {
  char page[2048];
  std::snprintf(page, sizeof page,
                "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference</title><style>"
                "body{font-family:sans-serif;margin:40px}"
                ".meter{width:%dpx;height:%dpx;box-sizing:border-box;border-radius:999px;border:1px solid #ccc;"
                "background:linear-gradient(#16a34a,#16a34a) left/0%% 100%% no-repeat,#eee}"
                "</style></head><body><p>Reference meter.</p><div class=\"meter\" data-testid=\"level-meter\"></div>"
                "<script>const bar=document.querySelector('.meter');"
                "setInterval(async()=>{const r=await fetch('reference://localhost/level');const v=await r.json();"
                "const f=v.level>0?Math.min(1,Math.max(0,(20*Math.log10(Math.min(v.level,1))+60)/60)):0;bar.style.backgroundSize=(f*100)+'%% 100%%';},%d);"
                "</script></body></html>",
                meter.width, meter.height, meter.interval_ms);
  return page;
}

void reply(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  if (!meter.on) return reply(request, std::string(kPage, sizeof kPage - 1), "text/html");
  if (std::strcmp(webkit_uri_scheme_request_get_path(request), "/level") == 0) {
    char body[64];
    std::snprintf(body, sizeof body, "{\"level\":%.6f}", level.load());
    return reply(request, body, "application/json");
  }
  reply(request, meter_page(), "text/html");
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::printf("LOADED %lld\n", static_cast<long long>(now));
  std::fflush(stdout);
}

void on_activate(GtkApplication* application, gpointer) {
  if (main_window) {
    gtk_window_present(GTK_WINDOW(main_window));
    return;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (meter.on)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  if (without_accelerated_compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  main_window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(main_window), "Reference");
  gtk_window_set_default_size(GTK_WINDOW(main_window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kStart);
  gtk_widget_show_all(main_window);
  gtk_window_present(GTK_WINDOW(main_window));
}

gboolean on_quit_signal(gpointer data) {
  if (main_window) gtk_widget_destroy(main_window);  // the application ends with its last window
  main_window = nullptr;
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: %s [--without-accelerated-compositing] [--meter <interval ms> <width px> <height px> <compositing on|off>]\n";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--without-accelerated-compositing") {
      without_accelerated_compositing = true;
    } else if (arg == "--meter" && i + 4 < argc) {
      meter = {true, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3])};
      if (std::strcmp(argv[i + 4], "off") == 0) without_accelerated_compositing = true;
      i += 4;
      if (meter.interval_ms <= 0 || meter.width <= 0 || meter.height <= 0) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
      }
    } else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (meter.on) std::thread(capture_levels).detach();
  GtkApplication* application =
      gtk_application_new("example.bench.WebKitReference", static_cast<GApplicationFlags>(0));
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  GError* error = nullptr;
  // Without a session bus the window opens all the same, without the guard.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error) && error)
    g_error_free(error);
  g_unix_signal_add(SIGINT, on_quit_signal, application);
  g_unix_signal_add(SIGTERM, on_quit_signal, application);
  char* no_arguments[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(application), 1, no_arguments);
  g_object_unref(application);
  return status;
}
