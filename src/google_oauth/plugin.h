#pragma once

#include "bridge/plugin.h"

namespace sarvo::google_oauth {

// The `google-oauth` plugin: start, cancel and wait of a Google sign-in attempt.
app::Plugin google_oauth_plugin_init();

}  // namespace sarvo::google_oauth
