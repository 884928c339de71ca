#pragma once

#include <functional>

#include "platform/shell/webkit_shell.h"

namespace sarvo::app {

// Start-up: assembles the application and runs its event loop. Never returns.
[[noreturn]] void run();

// The same start-up with another application context (test harnesses serve fixture pages).
[[noreturn]] void run_with_context(const std::function<platform::shell::ShellConfig()>& build);

}  // namespace sarvo::app
