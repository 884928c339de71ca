// The configured deployment values (config/build_values.h).
#include "build_settings.h"

#include "config/build_values.h"

namespace sarvo::config {

BuildSettings current_build_settings() {
  return BuildSettings{build::service_origin, build::service_domain, build::update_endpoint,
                       build::update_pubkey, build::development_build};
}

}  // namespace sarvo::config
