// What a sign-in attempt ends with: the verified ID token or one of the plugin's error codes.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "support/json.h"

namespace sarvo::google_oauth {

inline constexpr std::string_view log_target = "sarvo_desktop_lib::google_oauth";

enum class GoogleOAuthErrorCode {
  Busy,
  Cancelled,
  Timeout,
  InvalidConfiguration,
  CallbackInvalid,
  ProviderDenied,
  NetworkError,
  ProviderInvalid,
  BrowserUnavailable,
  NativeUnavailable,
};

std::string_view error_code_text(GoogleOAuthErrorCode code);

struct GoogleOAuthSuccess {
  std::string client_id;
  std::string id_token;  // compact form, as the provider issued it

  Json to_json() const;  // {"clientId": ..., "idToken": ...}
};

using GoogleOAuthOutcome = std::variant<GoogleOAuthSuccess, GoogleOAuthErrorCode>;

}  // namespace sarvo::google_oauth
