#include "support/fake_oidc_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sarvo::testing {
namespace {

std::string b64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string sha256_bytes(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return b64url(raw);
}

std::string url_decode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::string url_encode(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

FakeOidcProvider::Params parse_pairs(const std::string& text) {
  FakeOidcProvider::Params params;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(start, amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      params[url_decode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    start = amp + 1;
  }
  return params;
}

std::string bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string rs256(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  return signature;
}

const char* reason_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The provider's key is made once per test process; the second key only when a test signs with
// a key outside the key set.
EVP_PKEY* process_key(int which) {
  static std::mutex mutex;
  static EVP_PKEY* keys[2] = {nullptr, nullptr};
  std::lock_guard lock(mutex);
  if (!keys[which]) keys[which] = EVP_RSA_gen(2048);
  if (!keys[which]) throw std::runtime_error("RSA key generation failed");
  return keys[which];
}

struct FakeOidcProvider::Keys {
  EVP_PKEY* signing = nullptr;
  std::string public_pem;
};

FakeOidcProvider::FakeOidcProvider(int port) : keys_(std::make_unique<Keys>()) {
  keys_->signing = process_key(0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, keys_->signing);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  keys_->public_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int reuse = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake provider cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

FakeOidcProvider::~FakeOidcProvider() {
  char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

google_oauth::GoogleProviderSettings FakeOidcProvider::settings() const {
  google_oauth::GoogleProviderSettings s;
  s.client_id = client_id;
  s.client_secret = client_secret;
  s.issuer = issuer();
  s.authorization_endpoint = base_url() + "/o/oauth2/v2/auth";
  s.token_endpoint = base_url() + "/token";
  s.jwks_uri = base_url() + "/oauth2/v3/certs";
  s.allow_loopback_http = true;
  return s;
}

void FakeOidcProvider::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Read the head, then the body by Content-Length; bounded in time.
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<unsigned char>(data[0]) == 0x16) break;  // a TLS handshake: not spoken here
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) wanted = std::stoul(head.substr(cl + 17));
      }
    }
    Answer answer;
    if (head_end == std::string::npos) {
      answer = {400, "text/plain", "bad request", {}};
    } else {
      std::string head = data.substr(0, head_end);
      std::string body = data.substr(head_end + 4);
      std::string line = head.substr(0, head.find("\r\n"));
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      answer = handle(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), head, body);
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_text(answer.status) +
                      "\r\n";
    if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

FakeOidcProvider::Answer FakeOidcProvider::handle(const std::string& method, const std::string& target,
                                                  const std::string& head, const std::string& body) {
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  Params query = q == std::string::npos ? Params{} : parse_pairs(target.substr(q + 1));
  if (method == "GET" && path == "/oauth2/v3/certs") {
    std::lock_guard lock(mutex_);
    ++jwks_requests_;
    if (jwks_answer_) return {jwks_answer_->status, jwks_answer_->content_type, jwks_answer_->body, {}};
    return {200, jwks_content_type_, jwks_body(), {}};
  }
  if (method == "GET" && path == "/o/oauth2/v2/auth") return authorize(query);
  if (method == "POST" && path == "/token") return token(parse_pairs(body), head);
  return {404, "text/plain", "not found", {}};
}

FakeOidcProvider::Answer FakeOidcProvider::authorize(const Params& query) {
  std::lock_guard lock(mutex_);
  authorization_requests_.push_back(query);
  auto get = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::string redirect = get("redirect_uri");
  if (get("response_type") != "code" || get("client_id") != client_id || redirect.empty() ||
      get("code_challenge").empty() || get("state").empty())
    return {400, "text/plain", "invalid authorization request", {}};
  std::string location = redirect + "?state=" + url_encode(get("state"));
  if (deny_) {
    location += "&error=access_denied";
  } else {
    std::string code = "4/0A" + random_token(24);
    grants_[code] = Grant{get("code_challenge"), get("code_challenge_method"), redirect,
                          get("client_id"), get("nonce"), false};
    codes_.push_back(code);
    location += "&code=" + url_encode(code) + "&scope=email+openid&authuser=0&prompt=consent";
  }
  return {302, "text/html; charset=UTF-8", "", {{"Location", location}}};
}

FakeOidcProvider::Answer FakeOidcProvider::token(const Params& form, const std::string& head) {
  std::lock_guard lock(mutex_);
  token_requests_.push_back(form);
  token_heads_.push_back(head);
  if (token_answer_) return {token_answer_->status, token_answer_->content_type, token_answer_->body, {}};
  auto get = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  auto error = [](int status, const char* code, const char* description) {
    Json body = {{"error", code}, {"error_description", description}};
    return Answer{status, "application/json; charset=utf-8", body.dump(), {}};
  };
  std::string lower_head = head;
  for (auto& c : lower_head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower_head.find("\r\nauthorization:") != std::string::npos)
    return error(400, "invalid_request", "client authentication belongs in the body");
  if (get("grant_type") != "authorization_code")
    return error(400, "unsupported_grant_type", "Invalid grant_type");
  if (get("client_id") != client_id) return error(401, "invalid_client", "The OAuth client was not found.");
  if (form.find("client_secret") == form.end())
    return error(400, "invalid_request", "client_secret is missing.");
  if (get("client_secret") != client_secret) return error(401, "invalid_client", "Unauthorized");
  auto grant = grants_.find(get("code"));
  if (grant == grants_.end() || grant->second.used) return error(400, "invalid_grant", "Bad Request");
  grant->second.used = true;
  if (get("redirect_uri") != grant->second.redirect_uri)
    return error(400, "invalid_grant", "Bad Request");
  if (grant->second.method != "S256" || b64url(sha256_bytes(get("code_verifier"))) != grant->second.challenge)
    return error(400, "invalid_grant", "Invalid code verifier.");
  std::string id_token = make_id_token(grant->second.nonce);
  id_tokens_.push_back(id_token);
  Json body = {{"access_token", "ya29." + random_token(32)},
               {"expires_in", 3599},
               {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
               {"token_type", "Bearer"},
               {"id_token", id_token}};
  return {200, "application/json; charset=utf-8", body.dump(), {}};
}

std::string FakeOidcProvider::make_id_token(const std::string& nonce) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  Json header = {{"alg", "RS256"}, {"kid", "test-key-1"}, {"typ", "JWT"}};
  Json claims = {{"iss", issuer()},        {"azp", client_id}, {"aud", client_id},
                 {"sub", "110169484474386276334"}, {"email", "therapist@example.org"},
                 {"email_verified", true}, {"nonce", nonce}, {"iat", now}, {"exp", now + 3600}};
  switch (plan_.signing) {
    case Signing::Rs256UnknownKid: header["kid"] = "unknown-key"; break;
    case Signing::Hs256WithPublicKey: header["alg"] = "HS256"; break;
    case Signing::None: header["alg"] = "none"; break;
    case Signing::Es256Header: header["alg"] = "ES256"; break;
    default: break;
  }
  if (plan_.mutate) plan_.mutate(header, claims);
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  std::string signature;
  switch (plan_.signing) {
    case Signing::Rs256:
    case Signing::Rs256UnknownKid:
    case Signing::Es256Header:
      signature = rs256(keys_->signing, input);
      break;
    case Signing::Rs256OtherKey:
      signature = rs256(process_key(1), input);
      break;
    case Signing::Hs256WithPublicKey: {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      HMAC(EVP_sha256(), keys_->public_pem.data(), static_cast<int>(keys_->public_pem.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
      signature.assign(reinterpret_cast<char*>(mac), length);
      break;
    }
    case Signing::None:
      break;
  }
  std::string token = input + "." + b64url(signature);
  if (plan_.encrypted_form) token += ".cGFydA.cGFydA";
  return token;
}

std::string FakeOidcProvider::jwks_body() const {
  Json rsa = {{"kty", "RSA"},
              {"use", "sig"},
              {"alg", "RS256"},
              {"kid", "test-key-1"},
              {"n", b64url(bn_bytes(keys_->signing, OSSL_PKEY_PARAM_RSA_N))},
              {"e", b64url(bn_bytes(keys_->signing, OSSL_PKEY_PARAM_RSA_E))}};
  Json ec = {{"kty", "EC"}, {"crv", "P-256"}, {"kid", "ec-key"}, {"x", "AAAA"}, {"y", "AAAA"}};
  return Json{{"keys", Json::array({ec, rsa})}}.dump();
}

void FakeOidcProvider::set_token_plan(TokenPlan plan) {
  std::lock_guard lock(mutex_);
  plan_ = std::move(plan);
}
void FakeOidcProvider::set_token_answer(std::optional<Canned> answer) {
  std::lock_guard lock(mutex_);
  token_answer_ = std::move(answer);
}
void FakeOidcProvider::set_jwks_answer(std::optional<Canned> answer) {
  std::lock_guard lock(mutex_);
  jwks_answer_ = std::move(answer);
}
void FakeOidcProvider::set_jwks_content_type(std::string content_type) {
  std::lock_guard lock(mutex_);
  jwks_content_type_ = std::move(content_type);
}
void FakeOidcProvider::set_deny(bool deny) {
  std::lock_guard lock(mutex_);
  deny_ = deny;
}
std::vector<FakeOidcProvider::Params> FakeOidcProvider::authorization_requests() const {
  std::lock_guard lock(mutex_);
  return authorization_requests_;
}
std::vector<FakeOidcProvider::Params> FakeOidcProvider::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}
std::vector<std::string> FakeOidcProvider::token_request_headers() const {
  std::lock_guard lock(mutex_);
  return token_heads_;
}
int FakeOidcProvider::jwks_requests() const {
  std::lock_guard lock(mutex_);
  return jwks_requests_;
}
std::vector<std::string> FakeOidcProvider::issued_codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}
std::vector<std::string> FakeOidcProvider::issued_id_tokens() const {
  std::lock_guard lock(mutex_);
  return id_tokens_;
}

}  // namespace sarvo::testing
