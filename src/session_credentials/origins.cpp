#include "session_credentials/origins.h"

#include "build_settings.h"
#include "platform/http/http_client.h"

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
  return is_approved_api_origin(origin, config::build::service_origin, config::build::development_build);
}

bool is_approved_api_origin(std::string_view origin, std::string_view own,
                            bool development_build) {
  for (const auto& approved : approved_api_origins())
    if (origin == approved) return true;
  // Only a development build talks to the local development service: its own configured origin,
  // plain http on a loopback host, is accepted too. A release build's origin is https.
  return development_build && origin == own && own.starts_with("http://") &&
         platform::http::is_secure_or_loopback(own);
}

}  // namespace sarvo::session_credentials
