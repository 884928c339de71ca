#include "app/lifetime.h"

#include "audio_v3/dictation/dictation.h"
#include "support/log.h"

namespace sarvo::app {
namespace {
constexpr const char* kTarget = "sarvo_desktop_lib";
}

void app_setup(AppHandle& app, const std::function<std::size_t(AppHandle&)>& startup_purge) {
  std::size_t removed = startup_purge ? startup_purge(app) : 0;
  if (removed > 0) log::info(kTarget, "audio_v3 startup purge: removed {} orphan recording(s).", removed);
}

void on_run_event(AppHandle& app, const RunEvent& event, bool* hold) {
  if (event.kind != RunEvent::Kind::ExitRequested || event.exit_code || !hold) return;
  auto* dictation = app.state<audio_v3::dictation::DictationCaptureManager>();
  if (!dictation || !dictation->dictation_active.load()) return;
  if (!app.shell().main_window_exists()) return;
  *hold = true;
  if (!app.shell().request_close_main())
    log::error(kTarget, "dictation quit confirmation could not be requested");
}

void on_second_instance(AppHandle& app) {
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  (void)shell.unminimize_main();
  (void)shell.show_main();
  (void)shell.focus_main();
}

}  // namespace sarvo::app
