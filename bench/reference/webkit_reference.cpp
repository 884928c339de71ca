// A bare WebKitGTK window, the reference for the program's start-up and memory figures: one GTK 3
// application window of 1280x800 holding one web view, which loads one small page served from
// memory through a custom scheme. Like the program, it registers its application on the session
// bus named by DBUS_SESSION_BUS_ADDRESS and runs without that guard when there is no bus, and it
// quits on SIGINT and SIGTERM. At every finished load it prints "LOADED <epoch ms>" on standard
// output, as the program's shell harness does.
//
//   sarvo-webkit-reference [--without-accelerated-compositing]
//
// The option draws as the program does where only software GL is available (the web view's
// hardware-acceleration policy "never"); without it the web view keeps WebKit's default.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

constexpr char kScheme[] = "reference";
constexpr char kStart[] = "reference://localhost/index.html";
constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference</title></head>"
    "<body><p>Reference page.</p></body></html>";

GtkWidget* main_window = nullptr;
bool without_accelerated_compositing = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kPage - 1);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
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
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--without-accelerated-compositing") {
      without_accelerated_compositing = true;
    } else {
      std::fprintf(stderr, "usage: %s [--without-accelerated-compositing]\n", argv[0]);
      return 2;
    }
  }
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
