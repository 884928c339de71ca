#pragma once

#include <functional>

#include "config/shell_context.h"

namespace sarvo::app {

// Start-up: assembles the application and runs its event loop. Never returns.
[[noreturn]] void run();

// The same start-up with another application context (test harnesses serve fixture pages).
[[noreturn]] void run_with_context(const std::function<config::ShellContext()>& build);

}  // namespace sarvo::app
