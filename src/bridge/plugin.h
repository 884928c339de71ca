// Plugins of the shell: a name, command handlers reached as "plugin:<name>|<command>", and
// optional set-up and run-event hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/app_handle.h"
#include "bridge/command.h"
#include "platform/shell/shell_host.h"

namespace sarvo::app {

// The shell's run events (Ready, ExitRequested, Exit, WindowDestroyed).
using RunEvent = platform::shell::RunEvent;

struct Plugin {
  std::string name;
  CommandTable commands;
  std::function<void(AppHandle&)> setup;  // registers the plugin's shared state, if any
  std::function<void(AppHandle&, const RunEvent&)> on_run_event;
};

}  // namespace sarvo::app
