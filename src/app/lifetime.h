// The program's own reactions to the application's life: the set-up step, the exit guard while a
// dictation runs, and a second launch.
#pragma once

#include <cstddef>
#include <functional>

#include "app/app_handle.h"
#include "app/plugin.h"

namespace sarvo::app {

// The set-up step: runs the start-up purge and logs how many recordings it removed.
void app_setup(AppHandle& app, const std::function<std::size_t(AppHandle&)>& startup_purge);

// The exit guard: holds back an exit request without code while the interface reports a
// dictation and window `main` exists, and asks the window to close instead.
void on_run_event(AppHandle& app, const RunEvent& event, bool* hold);

// A later launch brings window `main` back; its arguments are ignored.
void on_second_instance(AppHandle& app);

}  // namespace sarvo::app
