#include "session_credentials/origins.h"

#include "build_settings.h"

namespace sarvo::session_credentials {

const std::array<std::string, 3>& approved_api_origins() {
  static const std::array<std::string, 3> origins = [] {
    const std::string domain = config::build::service_domain;
    return std::array<std::string, 3>{"https://" + domain, "https://dev." + domain,
                                      "https://staging." + domain};
  }();
  return origins;
}

bool is_approved_api_origin(std::string_view origin) {
  for (const auto& approved : approved_api_origins())
    if (origin == approved) return true;
  return false;
}

}  // namespace sarvo::session_credentials
