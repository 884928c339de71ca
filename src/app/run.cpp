#include "app/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/command_table.h"
#include "app/lifetime.h"
#include "app/shared_states.h"
#include "audio_v3/recording/storage/storage.h"
#include "bridge/command_bridge.h"
#include "bridge/shell_plugins.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "bridge/updater_plugin.h"
#include "config/build_values.h"
#include "config/shell_context.h"
#include "platform/updater/restart.h"
#include "platform/updater/updater.h"
#include "google_oauth/plugin.h"
#include "platform/shell/webkit_shell.h"
#include "session_credentials/plugin.h"
#include "support/paths.h"
#include "support/program_version.h"
#include "support/thread.h"

namespace sarvo::app {
namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// How long the exit waits for a session recording to finish its stop (a stop takes well under a
// second; the limit is for a disk that hangs).
constexpr std::chrono::seconds kRecordingEndAtExitLimit{30};
// The time the window's close guard gives a session recording's stop. The delivery pass before
// exit ends within it, counted from when the stop was asked for.
constexpr std::chrono::seconds kStopDeliveryAtExitLimit{15};

platform::updater::UpdaterSettings update_settings() {
  platform::updater::UpdaterSettings settings;
  auto build = config::current_build_settings();
  settings.endpoint = build.update_endpoint;
  settings.public_key = build.update_pubkey;
  settings.current_version = program_version();
  // The path a restart executes too (read at start-up, before an update replaces the file).
  settings.install_target = platform::updater::startup_executable();
  settings.client = [](std::chrono::milliseconds timeout) -> std::shared_ptr<platform::http::Client> {
    platform::http::ClientOptions options;
    options.total_timeout = timeout;
    options.max_response_bytes = 512u * 1024 * 1024;
    auto client = platform::http::make_http_client(options);
    return client ? *client : nullptr;
  };
  return settings;
}

// The application context, built from constants on its own thread.
config::ShellContext build_context() { return config::shell_config(); }

}  // namespace

[[noreturn]] void run() { run_with_context(build_context); }

[[noreturn]] void run_with_context(const std::function<config::ShellContext()>& build) {
  // Blocks of 256 KiB and more (a request body's pieces, a long string or byte array of a payload,
  // a reply) go back to the system as soon as they are freed. Left to itself, glibc raises this
  // bound to the size of the first such block freed and takes the later ones from the heap of the
  // thread that asks: there a freed block stays resident, and the pieces of a large body, freed
  // as its reader passes them, would still count while its value is built beside them.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // 1-2. The application and its single-instance guard, first: a later launch hands over to the
  // running instance and ends here, before any set-up of its own.
  int handed_over_status = 0;
  auto shell = platform::shell::WebKitShell::create_or_hand_over(app_identifier, &handed_over_status);
  if (!shell) std::exit(handed_over_status);

  // The data folder's process lock, held until the process ends (the descriptor is never
  // closed; it is close-on-exec, so a restart by exec takes it afresh). Without a session bus the
  // guard above cannot see a running instance; the lock still can, and a later launch that
  // finds it taken ends here, before it could finish or remove that instance's recordings.
  static bool owns_data_folder = false;
  if (auto data_dir = default_app_data_dir(); data_dir) {
    auto lock = acquire_instance_lock(*data_dir);
    if (lock) {
      owns_data_folder = true;
    } else if (lock.error().busy) {
      std::fprintf(stderr,
                   "sarvo-desktop: another instance is already running on %s; this launch ends "
                   "without starting.\n",
                   data_dir->c_str());
      std::fflush(stderr);
      std::exit(1);
    } else {
      std::fprintf(stderr,
                   "sarvo-desktop: cannot take the instance lock in %s (%s); recordings left by "
                   "an earlier run are kept as they are.\n",
                   data_dir->c_str(), lock.error().reason.c_str());
    }
  }

  static StateRegistry states;
  static AsyncRuntime runtime;
  static AppHandle handle(states, *shell, runtime, [] { return default_app_data_dir(); });
  // The command bridge decides every request of the page; its access check and the opener's
  // scope check come with the context (below), before the event loop and so before any request.
  static bridge::UrlScopeCheck url_in_scope;
  static bridge::CommandBridge commands(bridge::BridgeSettings{shell->page_origin(), "main", {}});
  commands.attach(handle);

  // 3-4. The two plugins of the application's own.
  commands.register_plugin(session_credentials::session_store_plugin_init());
  commands.register_plugin(google_oauth::google_oauth_plugin_init());
  // 5. The ten shared states, each empty.
  if (auto duplicate = register_shared_states(states))
    panic(fmt::format("state for type '{}' is already being managed", *duplicate));
  // 6. The shell's services: the update service first, then process, dialog and URL opener.
  commands.register_plugin(bridge::updater_plugin(update_settings()));
  bridge::register_shell_plugins(commands, *shell, [](const Json& scope, const std::string& url) {
    return url_in_scope && url_in_scope(scope, url);
  });
  // 7-8. The set-up step and the command dispatcher.
  bridge::LifeHooks hooks;
  hooks.setup = [](AppHandle& app) {
    // Only the owner of the data folder finishes or removes what an earlier process left.
    app_setup(app, [](AppHandle& a) -> std::size_t {
      if (!owns_data_folder) return 0;
      return static_cast<std::size_t>(audio_v3::recording::storage::v3_startup_purge(a));
    });
  };
  hooks.on_run_event = on_run_event;
  hooks.on_second_instance = on_second_instance;
  shell->set_events(bridge::shell_events(commands, handle, std::move(hooks)));
  commands.set_app_commands(build_app_command_table());
  shell->set_call_handler(commands.call_handler());

  // 9. The application context, on a thread with an 8 MiB stack.
  std::optional<config::ShellContext> context;
  auto thread = Thread::spawn("generated-context", [&context, &build] { context = build(); },
                              8 * 1024 * 1024);
  if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error());
  if (thread->join() == ThreadEnd::Abnormal || !context) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    std::exit(101);
  }

  // 10-11. Build and run; the process ends when the event loop ends.
  commands.set_access_check(context->check_access);
  url_in_scope = context->url_in_scope;
  platform::shell::ShellConfig shell_config = std::move(*context);
  shell_config.link_opens_externally = [](const std::string& url) {
    return bridge::opener_allows(commands.settings().check_access, url_in_scope, url);
  };
  int code = shell->run(std::move(shell_config));
  // The window is gone: a session recording's stop that began (or a recording the page could not
  // stop) finishes on disk before the process ends; what it wrote is delivered at the next start.
  if (auto* recorder = states.find<audio_v3::recording::recorder::V3RecorderManager>()) {
    audio_v3::recording::recorder::v3_recorder_finish_before_exit(*recorder, kRecordingEndAtExitLimit);
    // A recording stopped (or cancelled) on the way out has its last segments and its stop still to
    // deliver: the delivery worker gets one pass for them before the process ends, if the service
    // answers in time. What it cannot send goes at the next start.
    auto asked = recorder->last_ending_asked_at.load();
    auto* delivery = states.find<audio_v3::recording::delivery::worker::DeliveryWorkerManager>();
    if (delivery && asked != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() < asked + kStopDeliveryAtExitLimit)
      audio_v3::recording::delivery::worker::delivery_worker_pass_before_exit(*delivery,
                                                                             asked + kStopDeliveryAtExitLimit);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace sarvo::app
