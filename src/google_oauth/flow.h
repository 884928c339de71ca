// One desktop sign-in with Google: loopback listener, key set, authorization address with PKCE
// (S256), state and nonce, the system browser, the callback, the code exchange and the ID-token
// verification.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "bridge/app_handle.h"
#include "google_oauth/callback_page.h"
#include "google_oauth/http_client.h"
#include "google_oauth/id_token.h"
#include "google_oauth/outcome.h"
#include "google_oauth/provider.h"
#include "google_oauth/url.h"

namespace sarvo::google_oauth {

inline constexpr std::string_view redirect_path = "/oauth/google/callback";

struct GoogleOidcClient {
  std::string client_id;
  std::string client_secret;  // sent in the token request's body only
  Url issuer;
  std::string issuer_text;  // the issuer identifier as configured: ID tokens must name it exactly
  Url authorization_endpoint;
  Url token_endpoint;
  Url redirect_uri;
  std::string redirect_uri_text;
  JsonWebKeySet keys;
};

std::expected<GoogleOidcClient, GoogleOAuthErrorCode> build_google_oidc_client(
    const GoogleProviderSettings& settings, std::string client_id, std::string client_secret,
    JsonWebKeySet keys, const std::string& redirect_uri);

struct AuthorizationRequest {
  std::string url;
  std::string state;
  std::string nonce;
  std::string pkce_verifier;
};

// Fresh state, nonce and PKCE verifier for every call; nullopt when randomness fails.
std::optional<AuthorizationRequest> build_authorization_request(const GoogleOidcClient& client);

// The PKCE S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

struct TokenResponse {
  std::optional<std::string> id_token;
};

// The reasons of a failed exchange ("invalid_grant", "transport_error", ...).
asio::awaitable<std::expected<TokenResponse, std::string>> exchange_authorization_code(
    const HttpClient& http, const GoogleOidcClient& client, const std::string& code,
    const std::string& pkce_verifier);

// Classifies the token endpoint's answer (exposed for tests).
std::expected<TokenResponse, std::string> read_token_response(const HttpResponse& response);

asio::awaitable<GoogleOAuthOutcome> run_google_sign_in_flow(app::AppHandle& app,
                                                            GoogleProviderSettings settings,
                                                            std::string client_id,
                                                            std::string client_secret,
                                                            CallbackPage page);

}  // namespace sarvo::google_oauth
