// JSON Web Key Sets and the verification of an ID token: RS256 only, exact audience and issuer,
// expiry without tolerance and the nonce.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::google_oauth {

struct JsonWebKey {
  std::string kty;
  std::string kid;  // empty when absent
  std::string use;  // empty when absent
  std::string alg;  // empty when absent
  std::string n;    // RSA modulus, big-endian bytes
  std::string e;    // RSA public exponent, big-endian bytes
};

struct JsonWebKeySet {
  std::vector<JsonWebKey> keys;  // keys of other types or with unreadable members are left out
};

// A JSON object with a "keys" array; nullopt when the body is not a key set.
std::optional<JsonWebKeySet> parse_jwk_set(std::string_view body);

enum class IdTokenFailure {
  Expired,
  InvalidAudience,
  InvalidAuthContext,
  InvalidAuthTime,
  InvalidIssuer,
  InvalidNonce,
  InvalidSubject,
  InvalidSignature,
  UnsupportedClaims,
  UnrecognizedClaimsError,
};

std::string_view id_token_failure_reason(IdTokenFailure failure);

struct IdTokenExpectations {
  std::string client_id;  // the only trusted audience
  std::string issuer;     // compared exactly
  std::string nonce;      // compared through SHA-256 digests
  double now_epoch_seconds = 0;  // expired when now >= exp
};

std::expected<void, IdTokenFailure> verify_id_token(std::string_view compact,
                                                   const JsonWebKeySet& keys,
                                                   const IdTokenExpectations& expected);

}  // namespace sarvo::google_oauth
