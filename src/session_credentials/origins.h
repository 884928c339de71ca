// The service origins whose session tokens the program keeps, and that a sign-in may name.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sarvo::session_credentials {

// "https://" + domain, "https://dev." + domain, "https://staging." + domain, where the domain is
// the build setting `service_domain`.
const std::array<std::string, 3>& approved_api_origins();

// Byte-for-byte comparison: no case folding, no trimming, no trailing "/". A development build
// whose service origin is plain http on a loopback host also accepts that one origin; a release
// build never does.
bool is_approved_api_origin(std::string_view origin);

// The same decision for a given own service origin and build kind.
bool is_approved_api_origin(std::string_view origin, std::string_view own_service_origin,
                            bool development_build);

}  // namespace sarvo::session_credentials
