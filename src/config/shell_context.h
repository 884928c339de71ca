#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/shell_host.h"
#include "support/json.h"

namespace sarvo::config {

// What start-up hands on from the application context: the shell's configuration, and beside it
// the command bridge's access check and the opener's URL scope check.
struct ShellContext : platform::shell::ShellConfig {
  // The scope that travels with a granted command (null when none), or the refusal sentence.
  std::function<std::expected<Json, std::string>(std::string_view full_command,
                                                 std::string_view window_label, bool local_origin)>
      check_access;
  // Whether `url` lies inside a granted scope.
  std::function<bool(const Json& scope, const std::string& url)> url_in_scope;
};

// The shell's configuration from the application context (built here, once per call): window
// `main` with its icon, every request of the custom scheme served from the embedded asset table
// under the page policy, the access check of the bridge and the opener's URL scope check.
// Runs on the context thread; when the context cannot be built it throws, which ends that thread
// abnormally (start-up then exits with status 101).
ShellContext shell_config();

}  // namespace sarvo::config
