#pragma once

#include "platform/shell/webkit_shell.h"

namespace sarvo::config {

// The shell's configuration from the application context (built here, once per call): window
// `main` with its icon, every request of the custom scheme served from the embedded asset table
// under the page policy, the access check of the bridge and the opener's URL scope check.
// Runs on the context thread; when the context cannot be built it throws, which ends that thread
// abnormally (start-up then exits with status 101).
platform::shell::ShellConfig shell_config();

}  // namespace sarvo::config
