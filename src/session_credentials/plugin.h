#pragma once

#include "bridge/plugin.h"

namespace sarvo::session_credentials {

// The `session-store` plugin: the session token in the system's credential store.
app::Plugin session_store_plugin_init();

}  // namespace sarvo::session_credentials
