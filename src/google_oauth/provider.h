// The OpenID provider that sign-in talks to and the desktop client registered with it.
#pragma once

#include <chrono>
#include <string>

namespace sarvo::google_oauth {

struct GoogleProviderSettings {
  std::string client_id;      // the desktop client's identifier (build setting)
  std::string client_secret;  // sent only in the token request's body; never logged
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  // Plain http is refused for every request unless this is set, and then only towards loopback
  // addresses (a test provider on 127.0.0.1). Never set outside tests.
  bool allow_loopback_http = false;
  // How long one attempt may take from start to outcome.
  std::chrono::milliseconds attempt_deadline{std::chrono::seconds(180)};

  // Google's endpoints and the desktop client of this build.
  static GoogleProviderSettings production();
};

}  // namespace sarvo::google_oauth
