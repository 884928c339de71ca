// A fake OpenID provider on 127.0.0.1 for sign-in tests: its own RSA key (made at start), a key
// set, an authorization endpoint that redirects back with a code, and a token endpoint that
// checks the client, the redirect address and PKCE (S256) for real before it issues an ID token.
// Tests shape the ID token or replace answers to drive every failure.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "google_oauth/provider.h"
#include "support/json.h"

namespace sarvo::testing {

class FakeOidcProvider {
 public:
  // Form-valid test credentials of the desktop client (72-character identifier).
  static constexpr const char* client_id =
      "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  static constexpr const char* client_secret = "stand-in-provider-secret-not-a-credential";

  // Listens on 127.0.0.1:`port` (0: a free port).
  explicit FakeOidcProvider(int port = 0);
  ~FakeOidcProvider();
  FakeOidcProvider(const FakeOidcProvider&) = delete;
  FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string issuer() const { return base_url(); }
  // Settings that point sign-in here (plain http towards loopback allowed).
  google_oauth::GoogleProviderSettings settings() const;

  enum class Signing {
    Rs256,               // the provider's own key, named by its key id
    Rs256OtherKey,       // a key that is not in the key set, under the same key id
    Rs256UnknownKid,     // the provider's key, but a key id the key set does not have
    Hs256WithPublicKey,  // HMAC with the public key's PEM text as secret
    None,                // "alg": "none", empty signature
    Es256Header,         // an ES256 header over an RSA signature
  };
  struct TokenPlan {
    Signing signing = Signing::Rs256;
    // Changes the header and claims before signing (claims start with iss, aud, sub, email,
    // iat, exp = now + 3600, nonce of the authorization request).
    std::function<void(Json& header, Json& claims)> mutate;
    bool encrypted_form = false;  // five dot-separated parts
  };
  struct Canned {
    int status = 200;
    std::string content_type;  // empty: no Content-Type field
    std::string body;
  };

  void set_token_plan(TokenPlan plan);
  void set_token_answer(std::optional<Canned> answer);  // replaces the token endpoint's answer
  void set_jwks_answer(std::optional<Canned> answer);   // replaces the key set's answer
  void set_jwks_content_type(std::string content_type);
  void set_deny(bool deny);  // the authorization endpoint redirects back with an error

  using Params = std::map<std::string, std::string>;
  std::vector<Params> authorization_requests() const;
  std::vector<Params> token_requests() const;
  std::vector<std::string> token_request_headers() const;  // raw heads of token requests
  int jwks_requests() const;
  std::vector<std::string> issued_codes() const;
  std::vector<std::string> issued_id_tokens() const;

 private:
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  void serve();
  Answer handle(const std::string& method, const std::string& target, const std::string& head,
                const std::string& body);
  Answer authorize(const Params& query);
  Answer token(const Params& form, const std::string& head);
  std::string make_id_token(const std::string& nonce);
  std::string jwks_body() const;

  struct Keys;
  std::unique_ptr<Keys> keys_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  TokenPlan plan_;
  std::optional<Canned> token_answer_;
  std::optional<Canned> jwks_answer_;
  std::string jwks_content_type_ = "application/json; charset=UTF-8";
  bool deny_ = false;
  struct Grant {
    std::string challenge;
    std::string method;
    std::string redirect_uri;
    std::string client_id;
    std::string nonce;
    bool used = false;
  };
  std::map<std::string, Grant> grants_;
  std::vector<Params> authorization_requests_;
  std::vector<Params> token_requests_;
  std::vector<std::string> token_heads_;
  int jwks_requests_ = 0;
  std::vector<std::string> codes_;
  std::vector<std::string> id_tokens_;
};

}  // namespace sarvo::testing
