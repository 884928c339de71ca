// The program's own reactions to the application's life: the set-up step, the exit guard while a
// dictation runs, and a second launch.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/app_handle.h"
#include "bridge/plugin.h"

namespace sarvo::app {

// The process lock of the data folder: the one running program that holds it owns the stored
// recordings; only that program may finish or remove what an earlier process left behind.
inline constexpr std::string_view instance_lock_file_name = "instance.lock";
struct InstanceLockFailure {
  bool busy = false;   // another process holds it
  std::string reason;  // the system's description
};
// Creates the folder when needed, opens "instance.lock" in it (close-on-exec, so no child keeps
// it) and takes an exclusive lock without waiting. The lock lasts as long as the returned
// descriptor stays open.
std::expected<int, InstanceLockFailure> acquire_instance_lock(const std::filesystem::path& data_dir);

// The set-up step: runs the start-up purge and logs how many recordings it removed.
void app_setup(AppHandle& app, const std::function<std::size_t(AppHandle&)>& startup_purge);

// The exit guard: holds back an exit request without code while the interface reports a
// dictation and window `main` exists, and asks the window to close instead.
void on_run_event(AppHandle& app, const RunEvent& event, bool* hold);

// A later launch brings window `main` back; its arguments are ignored.
void on_second_instance(AppHandle& app);

}  // namespace sarvo::app
