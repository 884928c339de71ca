// Plugins of the shell: a name, command handlers reached as "plugin:<name>|<command>", and
// optional set-up and run-event hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/command.h"

namespace sarvo::app {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowDestroyed };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the explicit code, if any
  std::string window_label;      // WindowDestroyed
};

struct Plugin {
  std::string name;
  CommandTable commands;
  std::function<void(AppHandle&)> setup;  // registers the plugin's shared state, if any
  std::function<void(AppHandle&, const RunEvent&)> on_run_event;
};

}  // namespace sarvo::app
