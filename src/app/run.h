#pragma once

namespace sarvo::app {

// Start-up: assembles the application and runs its event loop. Never returns.
[[noreturn]] void run();

}  // namespace sarvo::app
