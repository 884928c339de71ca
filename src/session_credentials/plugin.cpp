#include "session_credentials/plugin.h"

namespace sarvo::session_credentials {

app::Plugin session_store_plugin_init() {
  app::Plugin plugin;
  plugin.name = "session-store";
  return plugin;
}

}  // namespace sarvo::session_credentials
