#pragma once

#include "platform/shell/webkit_shell.h"

namespace sarvo::config {

// The shell's configuration from the application context: window `main`, the embedded assets
// under their policy, and the access control of window `main`.
platform::shell::ShellConfig shell_config();

}  // namespace sarvo::config
