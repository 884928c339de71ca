/*
 * Runs a Google sign-in as one coroutine: it listens on a loopback port, fetches the provider's
 * keys, opens the browser, waits for the callback, exchanges the code and verifies the ID token.
 * The port has to be bound first because the redirect address contains it. State, nonce and PKCE
 * verifier are made with the authorization request and kept: the state checks the callback, the
 * verifier goes with the exchange and the nonce into the token check. A failed step ends the flow
 * with an error code, and the finer reasons of the last phases go to the log.
 */
#include "google_oauth/flow.h"

// g++ 12 reports a false mismatched new/delete on coroutine frames of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <system_error>

#include "google_oauth/blocking_op.h"
#include "google_oauth/callback_listener.h"
#include "google_oauth/callback_request.h"
#include "google_oauth/digest.h"
#include "google_oauth/encoding.h"
#include "support/json.h"
#include "support/log.h"

namespace sarvo::google_oauth {
namespace {

using asio::ip::tcp;
using Outcome = GoogleOAuthOutcome;

// Only text is lowered, so prefix must be given in lower case. Parameters after the type are
// accepted: "Application/JSON; charset=utf-8" matches "application/json".
bool istarts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reduces the provider's answer to a fixed set of reasons, so its own text does not reach the log
// line that prints the result. The description only tells a missing client secret from other
// invalid requests, and must match to the letter.
std::string map_oauth_error(const std::string& error, const std::optional<std::string>& description) {
  if (error == "invalid_client") return "invalid_client";
  if (error == "invalid_grant") return "invalid_grant";
  if (error == "invalid_request")
    return description && *description == "client_secret is missing." ? "client_secret_missing"
                                                                       : "invalid_request";
  if (error == "invalid_scope") return "invalid_scope";
  if (error == "unauthorized_client") return "unauthorized_client";
  if (error == "unsupported_grant_type") return "unsupported_grant_type";
  return "unrecognized_provider_error";
}

std::optional<JsonWebKeySet> read_key_set(const HttpResponse& response) {
  // Unlike the token answer, a key set without a content type is refused.
  if (response.status != 200 || !response.content_type) return std::nullopt;
  std::string type = media_type(*response.content_type);
  if (type != "application/json" && type != "application/jwk-set+json") return std::nullopt;
  return parse_jwk_set(response.body);
}

// Serves one connection at a time until one settles the attempt; failure is written only when
// nullopt is returned. The loop itself sets no time limit.
asio::awaitable<std::optional<std::string>> await_loopback_callback(tcp::acceptor& acceptor,
                                                                    const std::string& host,
                                                                    const std::string& state,
                                                                    const CallbackPage& page,
                                                                    GoogleOAuthErrorCode& failure) {
  for (;;) {
    tcp::endpoint peer;
    auto [error, socket] = co_await acceptor.async_accept(
        asio::experimental::as_tuple(asio::use_awaitable));
    // These two mean that no connection was ready, so the listener is still usable.
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) {
      failure = GoogleOAuthErrorCode::NativeUnavailable;
      co_return std::nullopt;
    }
    std::error_code peer_error;
    peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // the peer is already gone: nothing to answer
    ServedCallback served =
        co_await serve_callback_connection(std::move(socket), peer, host, state, page);
    switch (served.kind) {
      case ServedCallback::Kind::Ignored:
      // Stray or invalid requests do not end the sign-in: the real callback may still arrive on a
      // later connection.
      case ServedCallback::Kind::CallbackInvalid:
        continue;
      case ServedCallback::Kind::ProviderDenied:
        failure = GoogleOAuthErrorCode::ProviderDenied;
        co_return std::nullopt;
      case ServedCallback::Kind::Code:
        co_return std::move(served.code);
    }
  }
}

double now_epoch_seconds() {
  using namespace std::chrono;
  // Wall-clock time as fractional seconds since the Unix epoch, the scale of the time claims in an
  // ID token.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Encodes the 32 raw digest bytes, not their hex text, as the S256 method requires; the result has
// 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  Sha256Digest digest = sha256(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// All four addresses are parsed before anything is moved, so a bad one yields InvalidConfiguration
// and no half-filled client.
std::expected<GoogleOidcClient, GoogleOAuthErrorCode> build_google_oidc_client(
    const GoogleProviderSettings& settings, std::string client_id, std::string client_secret,
    JsonWebKeySet keys, const std::string& redirect_uri) {
  auto issuer = parse_absolute_url(settings.issuer);
  auto authorization = parse_absolute_url(settings.authorization_endpoint);
  auto token = parse_absolute_url(settings.token_endpoint);
  auto redirect = parse_absolute_url(redirect_uri);
  if (!issuer || !authorization || !token || !redirect)
    return std::unexpected(GoogleOAuthErrorCode::InvalidConfiguration);
  GoogleOidcClient client;
  client.client_id = std::move(client_id);
  client.client_secret = std::move(client_secret);
  client.issuer = std::move(*issuer);
  // The texts are kept beside the parsed forms because later steps use the exact spelling: the
  // issuer for the token check, the redirect address for both the authorization request and the
  // exchange, where OAuth requires the same value.
  client.issuer_text = settings.issuer;
  client.authorization_endpoint = std::move(*authorization);
  client.token_endpoint = std::move(*token);
  client.redirect_uri = std::move(*redirect);
  client.redirect_uri_text = redirect_uri;
  client.keys = std::move(keys);
  return client;
}

std::optional<AuthorizationRequest> build_authorization_request(const GoogleOidcClient& client) {
  // Unpadded base64url turns 32 bytes into 43 characters, the shortest verifier PKCE allows, and
  // 16 bytes into 22.
  auto verifier = random_bytes(32);
  auto state = random_bytes(16);
  auto nonce = random_bytes(16);
  if (!verifier || !state || !nonce) return std::nullopt;
  AuthorizationRequest request;
  request.pkce_verifier = base64url_encode(*verifier);
  request.state = base64url_encode(*state);
  request.nonce = base64url_encode(*nonce);
  const std::pair<const char*, std::string> params[] = {
      {"response_type", "code"},
      {"client_id", client.client_id},
      {"state", request.state},
      {"code_challenge", pkce_challenge(request.pkce_verifier)},
      {"code_challenge_method", "S256"},
      {"redirect_uri", client.redirect_uri_text},
      {"scope", "openid email"},
      {"nonce", request.nonce},
      {"prompt", "select_account"},
  };
  // Works on a copy and keeps a query already present in the endpoint: "a=b" becomes
  // "a=b&response_type=code" and so on.
  Url url = client.authorization_endpoint;
  std::string query = url.query.value_or("");
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += form_urlencode(name);
    query += '=';
    query += form_urlencode(value);
  }
  url.query = std::move(query);
  request.url = url.serialize();
  return request;
}

// Yields tokens or a short reason word. A status other than 200 must carry a JSON object with a
// string error, or the answer counts as malformed; an empty body gives unexpected_token_response
// for either kind of status.
std::expected<TokenResponse, std::string> read_token_response(const HttpResponse& response) {
  if (response.status != 200) {
    if (response.body.empty()) return std::unexpected(std::string("unexpected_token_response"));
    auto body = parse_json_strict(response.body);
    if (!body || !body->is_object()) return std::unexpected(std::string("invalid_token_response"));
    auto error = body->find("error");
    if (error == body->end() || !error->is_string())
      return std::unexpected(std::string("invalid_token_response"));
    std::optional<std::string> description;
    // Absent and null are treated alike for the optional members; another type refuses the answer.
    if (auto it = body->find("error_description"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(std::string("invalid_token_response"));
      description = it->get<std::string>();
    }
    if (auto it = body->find("error_uri"); it != body->end() && !it->is_null() && !it->is_string())
      return std::unexpected(std::string("invalid_token_response"));
    return std::unexpected(map_oauth_error(error->get<std::string>(), description));
  }
  // A missing content type is let through; only a different one is refused.
  if (response.content_type && !istarts_with(*response.content_type, "application/json"))
    return std::unexpected(std::string("unexpected_token_response"));
  if (response.body.empty()) return std::unexpected(std::string("unexpected_token_response"));
  auto body = parse_json_strict(response.body);
  if (!body || !body->is_object()) return std::unexpected(std::string("invalid_token_response"));
  // Tells whether the member is acceptable, not whether it is present: absent or null passes when
  // it is not required.
  auto is_string_member = [&](const char* name, bool required) {
    auto it = body->find(name);
    if (it == body->end() || it->is_null()) return !required;
    return it->is_string();
  };
  if (!is_string_member("access_token", true) || !is_string_member("token_type", true) ||
      !is_string_member("refresh_token", false) || !is_string_member("scope", false) ||
      !is_string_member("id_token", false))
    return std::unexpected(std::string("invalid_token_response"));
  if (auto it = body->find("expires_in"); it != body->end() && !it->is_null() && !it->is_number())
    return std::unexpected(std::string("invalid_token_response"));
  // The other members are checked for their type and then dropped. A missing ID token is no error
  // here; the flow reports it.
  TokenResponse tokens;
  if (auto it = body->find("id_token"); it != body->end() && it->is_string())
    tokens.id_token = it->get<std::string>();
  return tokens;
}

asio::awaitable<std::expected<TokenResponse, std::string>> exchange_authorization_code(
    const HttpClient& http, const GoogleOidcClient& client, const std::string& code,
    const std::string& pkce_verifier) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.token_endpoint.serialize();
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  // Pointers avoid copying the values. The names are written unencoded below, since they hold only
  // letters and underscores.
  const std::pair<const char*, const std::string*> fields[] = {
      {"code", &code},
      {"code_verifier", &pkce_verifier},
      {"client_id", &client.client_id},
      {"client_secret", &client.client_secret},
      {"redirect_uri", &client.redirect_uri_text},
  };
  request.body = "grant_type=authorization_code";
  for (const auto& [name, value] : fields) {
    request.body += '&';
    request.body += name;
    request.body += '=';
    request.body += form_urlencode(*value);
  }
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::unexpected(std::string("transport_error"));
  co_return read_token_response(*response);
}

asio::awaitable<GoogleOAuthOutcome> run_google_sign_in_flow(app::AppHandle& app,
                                                            GoogleProviderSettings settings,
                                                            std::string client_id,
                                                            std::string client_secret,
                                                            CallbackPage page) {
  auto executor = co_await asio::this_coro::executor;

  // 1-2. The loopback listener on a port the system chooses, and the redirect address.
  tcp::acceptor acceptor(executor);
  std::error_code error;
  // Each step runs only if the ones before it succeeded, so a single check at the end covers the
  // whole setup.
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint local;
  if (!error) local = acceptor.local_endpoint(error);
  if (error) co_return GoogleOAuthErrorCode::NativeUnavailable;
  const std::string host = local.address().to_string() + ":" + std::to_string(local.port());
  const std::string redirect_uri = "http://" + host + std::string(redirect_path);

  // 3. One HTTP client for the key set and the exchange.
  auto http = HttpClient::build(app.runtime().blocking(),
                                HttpClientOptions{std::chrono::seconds(15), settings.allow_loopback_http});
  if (!http) co_return GoogleOAuthErrorCode::NativeUnavailable;

  // 4. The provider's key set, before the browser is opened.
  auto jwks_url = parse_absolute_url(settings.jwks_uri);
  if (!jwks_url) co_return GoogleOAuthErrorCode::InvalidConfiguration;
  HttpRequest key_request;
  key_request.url = jwks_url->serialize();
  key_request.headers = {{"Accept", "application/json"}};
  auto key_response = co_await http->send(std::move(key_request));
  if (!key_response) co_return GoogleOAuthErrorCode::NetworkError;
  auto keys = read_key_set(*key_response);
  // Without keys the flow stops here, so the user is not sent to the browser for a sign-in that
  // could not be verified.
  if (!keys) co_return GoogleOAuthErrorCode::NetworkError;

  // 5-6. The client and the authorization address.
  auto client = build_google_oidc_client(settings, client_id, std::move(client_secret),
                                         std::move(*keys), redirect_uri);
  if (!client) co_return client.error();
  auto authorization = build_authorization_request(*client);
  if (!authorization) co_return GoogleOAuthErrorCode::NativeUnavailable;

  // 7. The system browser (the shell's launch may wait, so it runs on the blocking pool).
  platform::shell::ShellServices* shell = &app.shell();
  // The lambda owns a copy of the address but only borrows the shell, which must outlive the call.
  // Exceptions become false, so a throwing launch ends as BrowserUnavailable like a refused one.
  auto open_browser = [shell, url = authorization->url](const std::atomic<bool>&) {
    try {
      return shell->open_external(url).has_value();
    } catch (...) {
      return false;
    }
  };
  auto opening = run_blocking_cancellable<bool>(app.runtime().blocking(), std::move(open_browser), false);
  bool opened = co_await std::move(opening);
  if (!opened) co_return GoogleOAuthErrorCode::BrowserUnavailable;

  // 8. The callback; the listener closes as soon as a code arrives.
  GoogleOAuthErrorCode callback_failure = GoogleOAuthErrorCode::NativeUnavailable;
  auto code = co_await await_loopback_callback(acceptor, host, authorization->state, page,
                                               callback_failure);
  if (!code) co_return callback_failure;
  // The result of closing is ignored: the code is already in hand.
  acceptor.close(error);

  // 9-10. The exchange; only the ID token is kept.
  auto tokens = co_await exchange_authorization_code(*http, *client, *code, authorization->pkce_verifier);
  // The detailed reason goes only to the log; the caller gets ProviderInvalid for this and the two
  // failures below.
  if (!tokens) {
    log::warn(log_target, "Google sign-in failed: phase=token_exchange reason={}", tokens.error());
    co_return GoogleOAuthErrorCode::ProviderInvalid;
  }
  if (!tokens->id_token) {
    log::warn(log_target, "Google sign-in failed: phase=token_response reason=missing_id_token");
    co_return GoogleOAuthErrorCode::ProviderInvalid;
  }

  // 11. The ID token's signature and claims.
  IdTokenExpectations expected{client->client_id, client->issuer_text, authorization->nonce,
                               now_epoch_seconds()};
  // Ties the token to this attempt: it is checked against the keys fetched before the browser
  // opened and the nonce sent in the authorization request.
  auto verified = verify_id_token(*tokens->id_token, client->keys, expected);
  if (!verified) {
    log::warn(log_target, "Google sign-in failed: phase=claims_verification reason={}",
              id_token_failure_reason(verified.error()));
    co_return GoogleOAuthErrorCode::ProviderInvalid;
  }
  // client_id is still intact here because the client was built from a copy.
  co_return GoogleOAuthSuccess{std::move(client_id), std::move(*tokens->id_token)};
}

}  // namespace sarvo::google_oauth
