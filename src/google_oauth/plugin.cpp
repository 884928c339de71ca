#include "google_oauth/plugin.h"

namespace sarvo::google_oauth {

app::Plugin google_oauth_plugin_init() {
  app::Plugin plugin;
  plugin.name = "google-oauth";
  return plugin;
}

}  // namespace sarvo::google_oauth
