/*
 * Turns the two possible ends of a sign-in into what the plugin replies with: a fixed text for an
 * error code, and a JSON object for a success.
 */
#include "google_oauth/outcome.h"

namespace sarvo::google_oauth {

std::string_view error_code_text(GoogleOAuthErrorCode code) {
  switch (code) {
    case GoogleOAuthErrorCode::Busy: return "busy";
    case GoogleOAuthErrorCode::Cancelled: return "cancelled";
    case GoogleOAuthErrorCode::Timeout: return "timeout";
    case GoogleOAuthErrorCode::InvalidConfiguration: return "invalid_configuration";
    case GoogleOAuthErrorCode::CallbackInvalid: return "callback_invalid";
    case GoogleOAuthErrorCode::ProviderDenied: return "provider_denied";
    case GoogleOAuthErrorCode::NetworkError: return "network_error";
    case GoogleOAuthErrorCode::ProviderInvalid: return "provider_invalid";
    case GoogleOAuthErrorCode::BrowserUnavailable: return "browser_unavailable";
    case GoogleOAuthErrorCode::NativeUnavailable: return "native_unavailable";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a text; this
  // line answers for a value outside the enumeration.
  return "native_unavailable";
}

Json GoogleOAuthSuccess::to_json() const {
  Json object = Json::object();
  object["clientId"] = client_id;
  object["idToken"] = id_token;
  return object;
}

}  // namespace sarvo::google_oauth
