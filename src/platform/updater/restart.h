// Restarting the program after an update. The file the process was started from is named by
// /proc/self/exe only until an update replaces it: from then on the link reads
// "<path> (deleted)" and executing it starts the old program again. The path is therefore read
// once at start-up, before any update can run, and a restart executes that path, where the
// update was installed.
#pragma once

#include <filesystem>
#include <string>

namespace sarvo::platform::updater {

// The executable's path as resolved at the first call (make it early in start-up). Empty when
// /proc/self/exe could not be read.
const std::filesystem::path& startup_executable();

// How the process is replaced: execv, or a test's stand-in.
using ExecFunction = int (*)(const char* path, char* const argv[]);

// Replaces the process with a new run of `executable` (argv[0] "sarvo-desktop"). Returns only
// when that failed, with the reason.
std::string restart_executable(const std::filesystem::path& executable, ExecFunction exec = nullptr);

}  // namespace sarvo::platform::updater
