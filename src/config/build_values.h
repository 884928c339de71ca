// The deployment values of a build, read through a function: their one definition
// (build_settings.cpp) includes the generated build_settings.h, so a build with other values
// (a test release's update endpoint and key) recompiles that small file alone.
#pragma once

#include <string>

namespace sarvo::config {

// Deployment values of a build.
struct BuildSettings {
  std::string service_origin;
  std::string service_domain;
  std::string update_endpoint;
  std::string update_pubkey;
  bool development_build = false;  // may use the local development service
};

// The values this build was configured with.
BuildSettings current_build_settings();

}  // namespace sarvo::config
