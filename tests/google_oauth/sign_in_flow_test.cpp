/*
 * Runs whole sign-ins against the fake provider and checks what the caller, the browser, the
 * provider, the window and the log each see. An attempt goes from start through the key-set fetch,
 * the opened browser, the loopback callback and the code exchange to the verified token, and a
 * failure at one of these stages comes out of the wait, while the start itself succeeds. Table
 * tests apply their row to the provider and to a copy of its settings, and must do so before the
 * start. Small helper functions build those rows from canned answers, signing plans and the
 * expected warning texts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "google_oauth/expected_page.h"
#include "google_oauth/sign_in_fixture.h"
#include "google_oauth/callback_request.h"
#include "google_oauth/url.h"
#include "support/raw_http.h"

namespace sarvo::google_oauth {
namespace {

using sarvo::testing::FakeBrowser;
using sarvo::testing::FakeOidcProvider;
using testing::error_of;
using testing::kAttempt;
using testing::SignInFixture;

using Params = FakeOidcProvider::Params;

// Parses twice: first the authorization address, then the decoded redirect address inside its
// query. A redirect that does not parse or names no port is passed over, and the result is empty
// if none is left.
std::optional<int> callback_port(const std::string& authorization_url) {
  auto url = parse_absolute_url(authorization_url);
  if (!url || !url->query) return std::nullopt;
  for (const auto& [name, value] : parse_form_urlencoded(*url->query)) {
    if (name != "redirect_uri") continue;
    auto redirect = parse_absolute_url(value);
    if (redirect && redirect->port) return *redirect->port;
  }
  return std::nullopt;
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class SignInFlow : public SignInFixture {};

TEST_F(SignInFlow, FullSignInThroughTheBrowserYieldsTheVerifiedIdToken) {
  use_browser(FakeBrowser::Mode::Follow);
  ASSERT_TRUE(start().has_value());
  auto result = wait();
  ASSERT_TRUE(result.has_value()) << error_of(result);
  const Json& reply = std::get<Json>(*result);
  ASSERT_EQ(provider.issued_id_tokens().size(), 1u);
  // Comparing the serialised text pins the reply to exactly these two members, so an additional
  // one fails here.
  EXPECT_EQ(reply.dump(), Json({{"clientId", FakeOidcProvider::client_id},
                                {"idToken", provider.issued_id_tokens()[0]}})
                              .dump());

  // The authorization address: PKCE S256, state, nonce, scopes, the loopback redirect.
  ASSERT_EQ(provider.authorization_requests().size(), 1u);
  Params auth = provider.authorization_requests()[0];
  EXPECT_EQ(auth["response_type"], "code");
  EXPECT_EQ(auth["client_id"], FakeOidcProvider::client_id);
  EXPECT_EQ(auth["code_challenge_method"], "S256");
  // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits
  // a character need 43 characters.
  EXPECT_EQ(auth["code_challenge"].size(), 43u);
  EXPECT_EQ(auth["state"].size(), 22u);
  EXPECT_EQ(auth["nonce"].size(), 22u);
  EXPECT_EQ(auth["scope"], "openid email");
  EXPECT_EQ(auth["prompt"], "select_account");
  EXPECT_TRUE(std::regex_match(auth["redirect_uri"],
                               std::regex(R"(http://127\.0\.0\.1:[0-9]+/oauth/google/callback)")));

  // The exchange: the client authenticates in the body; the provider checked the verifier.
  ASSERT_EQ(provider.token_requests().size(), 1u);
  Params form = provider.token_requests()[0];
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], provider.issued_codes()[0]);
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_EQ(form["client_secret"], FakeOidcProvider::client_secret);
  // OAuth wants the exchange to repeat the redirect address of the authorization request, here
  // including the port chosen for this attempt.
  EXPECT_EQ(form["redirect_uri"], auth["redirect_uri"]);
  std::string head = provider.token_request_headers()[0];
  EXPECT_EQ(head.find("Authorization:"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);

  // The browser saw the acknowledgement page; the window came back to the front.
  ASSERT_TRUE(browser->wait_for_visits(1, std::chrono::seconds(10)));
  auto visits = browser->visits();
  ASSERT_EQ(visits.size(), 1u);
  // The provider's redirect, which sends the browser on to the loopback callback.
  EXPECT_EQ(visits[0].authorization_status, 302);
  // Compares status line, headers and body as one string. The texts are those of `start_args`, so
  // a change there has to be made here too.
  EXPECT_EQ(visits[0].callback.response,
            testing::expected_response(
                "200 OK", testing::expected_body("en", "Signed in", "You can return to Sarvo.")));
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

  // Nothing secret reached a log record.
  for (const std::string& secret :
       {provider.issued_codes()[0], provider.issued_id_tokens()[0],
        std::string(FakeOidcProvider::client_secret), auth["state"], auth["nonce"],
        form["code_verifier"], std::string(kAttempt)})
    EXPECT_FALSE(logs.leaked(secret));

  // The outcome was delivered once, and the listener is gone.
  EXPECT_EQ(error_of(wait()), "cancelled");
  // The port is taken from the recorded address, which can still be read after the attempt has
  // ended.
  auto port = callback_port(browser->opened()[0]);
  ASSERT_TRUE(port.has_value());
  // One probe without retries: the listener has to be closed by this point, not merely closing.
  EXPECT_FALSE(port_accepts(*port));
}

TEST_F(SignInFlow, StrayConnectionsDoNotEndTheAttempt) {
  use_browser(FakeBrowser::Mode::Follow);
  // Filled from the browser's callback hook and joined at the end of the test. It is declared
  // before the hook that captures it by reference.
  std::vector<std::thread> strays;
  // The hook runs before the browser delivers the real callback, so both stray connections reach
  // the listener ahead of it.
  browser->before_callback([&](const std::string& callback_url) {
    auto url = parse_absolute_url(callback_url);
    int port = *url->port;
    // A favicon request, then a client that connects and stays silent.
    auto favicon = sarvo::testing::raw_http_exchange(
        "127.0.0.1", port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // The wrong path gets an error answer of its own, and the attempt carries on.
    EXPECT_EQ(sarvo::testing::status_of(favicon.response), 400);
    int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The thread sends nothing and reads until `recv` returns 0 or an error, that is until the
    // other side gives the connection up. It owns the socket from here on and closes it.
    strays.emplace_back([idle] {
      char buffer[4096];
      while (::recv(idle, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(idle);
    });
  });
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(start().has_value());
  auto result = wait();
  EXPECT_TRUE(result.has_value()) << error_of(result);
  // The lower bound proves that the silent client really held the attempt up. If the callback had
  // been served without meeting it, the sign-in would finish sooner and the test would show
  // nothing about idle connections.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2900));
  // A thread that is still joinable when destroyed ends the process. By now the attempt is over,
  // so the reading loop has seen its connection close.
  for (auto& t : strays) t.join();
}

TEST_F(SignInFlow, ProviderErrorEndsTheAttemptWithoutAnExchange) {
  use_browser(FakeBrowser::Mode::Follow);
  // Makes the provider answer the authorization request with an error, so the callback brings no
  // code.
  provider.set_deny(true);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(error_of(wait()), "provider_denied");
  // The keys are fetched before the browser opens, so even a denied attempt has asked for them
  // once.
  EXPECT_EQ(provider.jwks_requests(), 1);
  EXPECT_EQ(browser->opened().size(), 1u);
  EXPECT_TRUE(provider.token_requests().empty());
  ASSERT_TRUE(browser->wait_for_visits(1, std::chrono::seconds(10)));
  // The browser still gets the normal page with status 200; the refusal is reported to the waiting
  // command alone.
  EXPECT_EQ(sarvo::testing::status_of(browser->visits()[0].callback.response), 200);
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(SignInFlow, BrowserThatCannotBeOpened) {
  use_browser(FakeBrowser::Mode::Refuse);
  // The start has replied with success before the browser is tried, which is why the error comes
  // from the wait.
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(error_of(wait()), "browser_unavailable");
}

// ---- the key set: failures end the run before the browser opens ----

struct KeySetCase {
  const char* name;
  // Receives the provider, to change what it serves, and a copy of the settings, to change where
  // and how the plugin asks.
  std::function<void(FakeOidcProvider&, GoogleProviderSettings&)> setup;
  const char* outcome;  // nullptr: success
};

class KeySet : public SignInFixture, public ::testing::WithParamInterface<KeySetCase> {};

TEST_P(KeySet, Fetch) {
  use_browser(FakeBrowser::Mode::Follow);
  auto settings = provider.settings();
  GetParam().setup(provider, settings);
  // The row changed a local copy, which has no effect until it is installed here.
  state->set_provider_for_testing(settings);
  ASSERT_TRUE(start().has_value());
  auto result = wait();
  if (!GetParam().outcome) {
    EXPECT_TRUE(result.has_value()) << error_of(result);
    return;
  }
  // The error alone would not tell at which stage the run stopped; the empty list of opened
  // addresses does.
  EXPECT_EQ(error_of(result), GetParam().outcome);
  EXPECT_TRUE(browser->opened().empty());
}

using Canned = FakeOidcProvider::Canned;
// The status 500 and 302 rows carry a well-formed key set, so the status alone must cause the
// refusal. For plain_http_refused the address stays the same and just the permission for loopback
// HTTP is withdrawn. An address that does not parse is "invalid_configuration", while one that
// parses but cannot be fetched is "network_error". The media type is matched without regard to
// case, and a charset parameter is allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, KeySet,
    ::testing::Values(
        KeySetCase{"json_with_charset", [](auto& p, auto&) { p.set_jwks_content_type("Application/JSON; charset=UTF-8"); }, nullptr},
        KeySetCase{"jwk_set_type", [](auto& p, auto&) { p.set_jwks_content_type("application/jwk-set+json"); }, nullptr},
        KeySetCase{"text_plain", [](auto& p, auto&) { p.set_jwks_content_type("text/plain"); }, "network_error"},
        KeySetCase{"no_content_type", [](auto& p, auto&) { p.set_jwks_content_type(""); }, "network_error"},
        KeySetCase{"status_500", [](auto& p, auto&) { p.set_jwks_answer(Canned{500, "application/json", "{\"keys\":[]}"}); }, "network_error"},
        KeySetCase{"redirect_not_followed", [](auto& p, auto&) { p.set_jwks_answer(Canned{302, "application/json", "{\"keys\":[]}"}); }, "network_error"},
        KeySetCase{"not_a_key_set", [](auto& p, auto&) { p.set_jwks_answer(Canned{200, "application/json", "{\"nokeys\":[]}"}); }, "network_error"},
        KeySetCase{"not_json", [](auto& p, auto&) { p.set_jwks_answer(Canned{200, "application/json", "<html>"}); }, "network_error"},
        KeySetCase{"unreachable", [](auto&, auto& s) { s.jwks_uri = "http://127.0.0.1:1/oauth2/v3/certs"; }, "network_error"},
        KeySetCase{"plain_http_refused", [](auto&, auto& s) { s.allow_loopback_http = false; }, "network_error"},
        KeySetCase{"https_to_a_plain_server", [](auto& p, auto& s) { s.jwks_uri = "https://127.0.0.1:" + std::to_string(p.port()) + "/oauth2/v3/certs"; }, "network_error"},
        KeySetCase{"address_does_not_parse", [](auto&, auto& s) { s.jwks_uri = "www.googleapis.com/oauth2/v3/certs"; }, "invalid_configuration"},
        KeySetCase{"issuer_does_not_parse", [](auto&, auto& s) { s.issuer = "accounts.google.com"; }, "invalid_configuration"},
        KeySetCase{"token_endpoint_does_not_parse", [](auto&, auto& s) { s.token_endpoint = "http://"; }, "invalid_configuration"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- exchange and verification failures: "provider_invalid" with the reason logged ----

struct FailureCase {
  const char* name;
  // Runs before the start; it prepares a token answer, a signing plan or changed settings.
  std::function<void(FakeOidcProvider&, GoogleProviderSettings&)> setup;
  std::string warning;  // the complete warning text
};

class ExchangeAndVerification : public SignInFixture,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeAndVerification, FailsWithProviderInvalid) {
  use_browser(FakeBrowser::Mode::Follow);
  auto settings = provider.settings();
  GetParam().setup(provider, settings);
  state->set_provider_for_testing(settings);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(error_of(wait()), "provider_invalid");
  EXPECT_EQ(logs.count(GetParam().warning), 1u);
  bool found = false;
  // Goes through the records to find the one whose text is equal to the expected warning, then
  // checks its level and target. Records with other texts are allowed.
  for (const auto& record : logs.records()) {
    if (record.message != GetParam().warning) continue;
    found = true;
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_EQ(record.target, "sarvo_desktop_lib::google_oauth");
  }
  EXPECT_TRUE(found) << "no exact warning";
  // With a canned token answer the provider may have issued no token, in which case the token loop
  // has nothing to check.
  for (const auto& code : provider.issued_codes()) EXPECT_FALSE(logs.leaked(code));
  for (const auto& token : provider.issued_id_tokens()) EXPECT_FALSE(logs.leaked(token));
  EXPECT_FALSE(logs.leaked(FakeOidcProvider::client_secret));
  // A failed exchange or verification brings the window back just as a success does.
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Gives the complete warning: `exchange("invalid_grant")` is "Google sign-in failed:
// phase=token_exchange reason=invalid_grant".
std::string exchange(const char* reason) {
  return std::string("Google sign-in failed: phase=token_exchange reason=") + reason;
}
// The same for the later phase: these rows get past the exchange and fail on the token itself.
std::string claims(const char* reason) {
  return std::string("Google sign-in failed: phase=claims_verification reason=") + reason;
}
// Captures by value because the returned function runs inside the test, long after this call and
// its arguments are gone.
auto answer(int status, std::string type, std::string body) {
  return [=](FakeOidcProvider& p, GoogleProviderSettings&) { p.set_token_answer(Canned{status, type, body}); };
}
// `mutate` gets the token's header first and its claims second; a null function leaves both as
// they are.
auto plan(FakeOidcProvider::Signing signing, std::function<void(Json&, Json&)> mutate = nullptr,
          bool encrypted = false) {
  return [=](FakeOidcProvider& p, GoogleProviderSettings&) {
    p.set_token_plan(FakeOidcProvider::TokenPlan{signing, mutate, encrypted});
  };
}
// The changed token still carries a valid RS256 signature, so the claim or header under test
// decides the outcome and not the signature.
auto claim(std::function<void(Json&, Json&)> mutate) { return plan(FakeOidcProvider::Signing::Rs256, mutate); }
// Whole seconds, rounded down. Rows call this inside their function, when the token is being made,
// so time spent on earlier tests does not age the value.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
const char* kJson = "application/json; charset=utf-8";

using S = FakeOidcProvider::Signing;
// The two client_secret rows differ by the final full stop of the description, and only the exact
// sentence earns the special reason. Bodies that are present but malformed give
// "invalid_token_response", while an empty body, a redirect or a success of the wrong media type
// gives "unexpected_token_response". The wrong_client_secret row uses no canned answer: the
// provider itself rejects the secret.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangeAndVerification,
    ::testing::Values(
        FailureCase{"invalid_client", answer(401, kJson, R"({"error":"invalid_client","error_description":"Unauthorized"})"), exchange("invalid_client")},
        FailureCase{"invalid_grant", answer(400, kJson, R"({"error":"invalid_grant"})"), exchange("invalid_grant")},
        FailureCase{"client_secret_missing", answer(400, kJson, R"({"error":"invalid_request","error_description":"client_secret is missing."})"), exchange("client_secret_missing")},
        FailureCase{"invalid_request_other", answer(400, kJson, R"({"error":"invalid_request","error_description":"client_secret is missing"})"), exchange("invalid_request")},
        FailureCase{"invalid_request_bare", answer(400, kJson, R"({"error":"invalid_request"})"), exchange("invalid_request")},
        FailureCase{"invalid_scope", answer(400, kJson, R"({"error":"invalid_scope"})"), exchange("invalid_scope")},
        FailureCase{"unauthorized_client", answer(400, kJson, R"({"error":"unauthorized_client"})"), exchange("unauthorized_client")},
        FailureCase{"unsupported_grant_type", answer(400, kJson, R"({"error":"unsupported_grant_type"})"), exchange("unsupported_grant_type")},
        FailureCase{"other_error", answer(503, kJson, R"({"error":"temporarily_unavailable"})"), exchange("unrecognized_provider_error")},
        FailureCase{"error_body_not_oauth", answer(400, kJson, R"({"message":"no"})"), exchange("invalid_token_response")},
        FailureCase{"error_body_not_json", answer(502, "text/html", "<html>bad gateway</html>"), exchange("invalid_token_response")},
        FailureCase{"error_empty_body", answer(500, "", ""), exchange("unexpected_token_response")},
        FailureCase{"redirect_not_followed", answer(302, "text/html", ""), exchange("unexpected_token_response")},
        FailureCase{"ok_not_json_type", answer(200, "text/html", R"({"access_token":"a","token_type":"Bearer","id_token":"x"})"), exchange("unexpected_token_response")},
        FailureCase{"ok_empty", answer(200, kJson, ""), exchange("unexpected_token_response")},
        FailureCase{"ok_not_json", answer(200, kJson, "id_token=x"), exchange("invalid_token_response")},
        FailureCase{"ok_without_access_token", answer(200, kJson, R"({"token_type":"Bearer","id_token":"x"})"), exchange("invalid_token_response")},
        FailureCase{"ok_duplicate_member", answer(200, kJson, R"({"access_token":"a","access_token":"b","token_type":"Bearer"})"), exchange("invalid_token_response")},
        FailureCase{"transport", [](auto&, auto& s) { s.token_endpoint = "http://127.0.0.1:1/token"; }, exchange("transport_error")},
        FailureCase{"wrong_client_secret", [](auto&, auto& s) { s.client_secret = "stand-in-wrong-secret-not-a-credential"; }, exchange("invalid_client")},
        FailureCase{"missing_id_token", answer(200, kJson, R"({"access_token":"a","token_type":"Bearer","expires_in":3599})"),
                    "Google sign-in failed: phase=token_response reason=missing_id_token"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Verification, ExchangeAndVerification,
    ::testing::Values(
        FailureCase{"wrong_issuer", claim([](Json&, Json& c) { c["iss"] = "https://accounts.example.com"; }), claims("invalid_issuer")},
        FailureCase{"issuer_without_scheme", claim([](Json&, Json& c) { c["iss"] = c["iss"].get<std::string>().substr(7); }), claims("invalid_issuer")},
        FailureCase{"issuer_trailing_slash", claim([](Json&, Json& c) { c["iss"] = c["iss"].get<std::string>() + "/"; }), claims("invalid_issuer")},
        FailureCase{"issuer_missing", claim([](Json&, Json& c) { c.erase("iss"); }), claims("invalid_issuer")},
        FailureCase{"wrong_audience", claim([](Json&, Json& c) { c["aud"] = "999-other.apps.googleusercontent.com"; }), claims("invalid_audience")},
        FailureCase{"extra_audience", claim([](Json&, Json& c) { c["aud"] = Json::array({FakeOidcProvider::client_id, "https://unknown.example"}); }), claims("invalid_audience")},
        FailureCase{"audience_missing", claim([](Json&, Json& c) { c.erase("aud"); }), claims("invalid_audience")},
        FailureCase{"expired_this_second", claim([](Json&, Json& c) { c["exp"] = now_seconds(); }), claims("expired")},
        FailureCase{"expired_long_ago", claim([](Json&, Json& c) { c["exp"] = now_seconds() - 600; }), claims("expired")},
        FailureCase{"bad_nonce", claim([](Json&, Json& c) { c["nonce"] = "bm90LXRoZS1ub25jZQ"; }), claims("invalid_nonce")},
        FailureCase{"missing_nonce", claim([](Json&, Json& c) { c.erase("nonce"); }), claims("invalid_nonce")},
        FailureCase{"hs256_with_public_key", plan(S::Hs256WithPublicKey), claims("invalid_signature")},
        FailureCase{"alg_none", plan(S::None), claims("invalid_signature")},
        FailureCase{"es256", plan(S::Es256Header), claims("invalid_signature")},
        FailureCase{"unknown_key_id", plan(S::Rs256UnknownKid), claims("invalid_signature")},
        FailureCase{"other_key_same_id", plan(S::Rs256OtherKey), claims("invalid_signature")},
        FailureCase{"tampered_claims", plan(S::Rs256OtherKey, [](Json&, Json& c) { c["email"] = "x@example.org"; }), claims("invalid_signature")},
        FailureCase{"not_a_jwt", answer(200, kJson, R"({"access_token":"a","token_type":"Bearer","id_token":"not-a-jwt"})"), claims("invalid_signature")},
        FailureCase{"encrypted_form", plan(S::Rs256, nullptr, true), claims("unsupported_claims")},
        FailureCase{"critical_header", claim([](Json& h, Json&) { h["crit"] = Json::array({"exp"}); }), claims("unsupported_claims")},
        FailureCase{"nested_token", claim([](Json& h, Json&) { h["cty"] = "JWT"; }), claims("unsupported_claims")},
        FailureCase{"access_token_type", claim([](Json& h, Json&) { h["typ"] = "at+jwt"; }), claims("unsupported_claims")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- token forms that verify ----

struct AcceptedCase {
  const char* name;
  // Header first, claims second, as in the failure rows.
  std::function<void(Json&, Json&)> mutate;
};
class AcceptedTokens : public SignInFixture, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedTokens, Verify) {
  use_browser(FakeBrowser::Mode::Follow);
  // The token is signed with the provider's regular key, so a row fails only if its changed header
  // or claims are refused.
  provider.set_token_plan(FakeOidcProvider::TokenPlan{S::Rs256, GetParam().mutate, false});
  ASSERT_TRUE(start().has_value());
  auto result = wait();
  EXPECT_TRUE(result.has_value()) << error_of(result);
}

// These rows are the counterpart of the refusals above: an audience array passes when the client
// id is its sole entry, and the key id and type may be absent. The expiry row adds two seconds
// because the clock is rounded down: at 100.9 the value is 102, which leaves 1.1 seconds for
// verification, where adding one would leave 0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedTokens,
    ::testing::Values(
        AcceptedCase{"audience_array", [](Json&, Json& c) { c["aud"] = Json::array({FakeOidcProvider::client_id}); }},
        AcceptedCase{"no_key_id", [](Json& h, Json&) { h.erase("kid"); }},
        AcceptedCase{"no_type", [](Json& h, Json&) { h.erase("typ"); }},
        AcceptedCase{"jose_type", [](Json& h, Json&) { h["typ"] = "application/jose"; }},
        AcceptedCase{"expires_next_second", [](Json&, Json& c) { c["exp"] = now_seconds() + 2; }},
        AcceptedCase{"no_subject_or_email", [](Json&, Json& c) { c.erase("sub"); c.erase("email"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sarvo::google_oauth
