// The shell's built-in services as plugins: window, event, dialog, opener, process and app. They
// reach the platform only through the ShellHost interface, so every shell backend gets the same
// commands.
#pragma once

#include <functional>
#include <string>

#include "bridge/command_bridge.h"
#include "platform/shell/shell_host.h"
#include "support/json.h"

namespace sarvo::bridge {

// Whether `url` lies inside a granted command scope (the opener's open_url scope).
using UrlScopeCheck = std::function<bool(const Json& scope, const std::string& url)>;

// Registers the six plugins in the order window, event, dialog, opener, process, app. The
// opener's open_url opens only addresses inside the scope granted with the call.
void register_shell_plugins(CommandBridge& bridge, platform::shell::ShellHost& shell,
                            UrlScopeCheck url_in_scope);

// Whether window `main`'s grant of the opener's open_url covers `url`. The shell asks the same
// before a link goes to the system browser: a link cannot open what a page's call could not.
bool opener_allows(const AccessCheck& check_access, const UrlScopeCheck& url_in_scope,
                   const std::string& url);

}  // namespace sarvo::bridge
