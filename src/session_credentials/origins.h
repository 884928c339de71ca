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
// (its service origin plain http on a loopback host) also accepts that one origin.
bool is_approved_api_origin(std::string_view origin);

}  // namespace sarvo::session_credentials
