// The configured deployment values, in a file of their own: a build with other values (a test
// release's update endpoint and key) recompiles this file, not the application context or the
// start-up.
#include "build_settings.h"

#include "config/application_context.h"

namespace sarvo::config {

BuildSettings current_build_settings() {
  return BuildSettings{build::service_origin, build::service_domain, build::update_endpoint,
                       build::update_pubkey, build::development_build};
}

}  // namespace sarvo::config
