#include "google_oauth/provider.h"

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

}  // namespace sarvo::google_oauth
