/*
 * Chooses the OpenID provider settings for a sign-in. The production values are the base, and a
 * development build may redirect them to another provider through environment variables, keeping
 * whatever those do not override.
 */
#include "google_oauth/provider.h"

#include <cstdlib>

#include "build_settings.h"

namespace sarvo::google_oauth {

GoogleProviderSettings GoogleProviderSettings::production() {
  GoogleProviderSettings settings;
  settings.client_id = config::build::google_client_id;
  settings.client_secret = config::build::google_client_secret;
  settings.issuer = "https://accounts.google.com";
  settings.authorization_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  settings.token_endpoint = "https://oauth2.googleapis.com/token";
  settings.jwks_uri = "https://www.googleapis.com/oauth2/v3/certs";
  return settings;
}

GoogleProviderSettings GoogleProviderSettings::for_this_build() {
  auto production_settings = production();
  // In a release build the condition is a constant false, so the environment is not consulted and
  // the production settings are returned.
  if constexpr (config::build::development_build) {
    auto env = [](const char* name) -> const char* { return std::getenv(name); };
    if (auto settings = development_provider(true, env, production_settings)) return *settings;
  }
  return production_settings;
}

std::optional<GoogleProviderSettings> development_provider(bool development_build, const EnvironmentReader& env,
                                                           const GoogleProviderSettings& base) {
  if (!development_build) return std::nullopt;
  const char* provider = env("SARVO_DEV_GOOGLE_PROVIDER");
  // A variable that is set but empty counts as unset, here and for the two client settings below.
  if (!provider || !*provider) return std::nullopt;
  // Trailing slashes go first, so the endpoints do not get a double slash, and because an ID
  // token's issuer is compared exactly: a base ending in "//" loses both.
  std::string issuer = provider;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  GoogleProviderSettings settings = base;
  settings.issuer = issuer;
  settings.authorization_endpoint = issuer + "/o/oauth2/v2/auth";
  settings.token_endpoint = issuer + "/token";
  settings.jwks_uri = issuer + "/oauth2/v3/certs";
  // Plain http stays refused except towards loopback addresses (the requests check that).
  settings.allow_loopback_http = true;
  if (const char* id = env("SARVO_DEV_GOOGLE_CLIENT_ID"); id && *id) settings.client_id = id;
  if (const char* secret = env("SARVO_DEV_GOOGLE_CLIENT_SECRET"); secret && *secret) settings.client_secret = secret;
  return settings;
}

}  // namespace sarvo::google_oauth
