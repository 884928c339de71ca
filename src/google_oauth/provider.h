// The OpenID provider that sign-in talks to and the desktop client registered with it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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
  // What this build signs in with: production(), except that a development build honours the
  // settings of development_provider() from the environment.
  static GoogleProviderSettings for_this_build();
};

// Reads one environment variable (null when unset).
using EnvironmentReader = std::function<const char*(const char*)>;

// A development build may sign in against a stand-in OpenID provider on this machine:
//   SARVO_DEV_GOOGLE_PROVIDER       its base URL (the issuer; endpoints at Google's paths under it)
//   SARVO_DEV_GOOGLE_CLIENT_ID      the desktop client id registered with it
//   SARVO_DEV_GOOGLE_CLIENT_SECRET  the desktop client secret registered with it
// Answers nothing unless `development_build` and the base URL is set; the client settings fall
// back to `base`'s. A release build never reads these variables.
std::optional<GoogleProviderSettings> development_provider(bool development_build, const EnvironmentReader& env,
                                                           const GoogleProviderSettings& base);

}  // namespace sarvo::google_oauth
