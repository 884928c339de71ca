/*
 * Reads the provider's key set and checks ID tokens against it. Verification splits the compact
 * token, vets the header, checks the RS256 signature with a matching key and only then reads the
 * claims. The claims must match the expected issuer, client id, time and nonce. The first check
 * that fails decides the reported reason, so the order of the checks is part of the behaviour.
 */
#include "google_oauth/id_token.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "google_oauth/digest.h"
#include "google_oauth/encoding.h"
#include "support/json.h"

namespace sarvo::google_oauth {
namespace {

constexpr int min_rsa_bits = 2048;

// A missing member and one of another type both give nullopt; code that must tell them apart looks
// the member up itself, as the "typ" and "kid" checks do.
std::optional<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Builds an OpenSSL key from the big-endian modulus and exponent, or returns null when any step
// fails. Failures fall through to the one cleanup block, whose free functions accept null.
PkeyPtr rsa_public_key(const JsonWebKey& key) {
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(key.n.data()),
                        static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(key.e.data()),
                        static_cast<int>(key.e.size()), nullptr);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // The builder refers to both numbers until the parameters are made from it, so they are freed
  // only at the end.
  if (n && e && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) &&
      (params = OSSL_PARAM_BLD_to_param(builder)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(n);
  BN_free(e);
  PkeyPtr key_ptr(pkey);
  // The size is that of the modulus. A 1024-bit key becomes null here, and no signature verifies
  // with it.
  if (key_ptr && EVP_PKEY_get_bits(key_ptr.get()) < min_rsa_bits) key_ptr.reset();
  return key_ptr;
}

bool verify_rs256(const JsonWebKey& key, std::string_view signing_input, std::string_view signature) {
  PkeyPtr pkey = rsa_public_key(key);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // OpenSSL may return 0 or a negative value on failure, so the results are compared with 1 and
  // not used as booleans.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// An empty `use` or `alg` passes, as parse_jwk_set stores an absent member as an empty string; a
// key marked "enc" does not.
bool is_signing_rsa_key(const JsonWebKey& key) {
  return key.kty == "RSA" && (key.use.empty() || key.use == "sig") &&
         (key.alg.empty() || key.alg == "RS256");
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A "typ" value names a media type; one without "/" is short for "application/" + it.
bool acceptable_type(const std::string& typ) {
  // "JWT" becomes "application/jwt" and is accepted.
  std::string media = lower_ascii(typ);
  if (media.find('/') == std::string::npos) media = "application/" + media;
  return media == "application/jwt" || media == "application/jose";
}

}  // namespace

// Gives nullopt only when the body as a whole is not an object with a "keys" array. Unusable
// entries are skipped so that one odd key does not cost the others; the set may end up empty, and
// then no token verifies.
std::optional<JsonWebKeySet> parse_jwk_set(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto keys = parsed->find("keys");
  if (keys == parsed->end() || !keys->is_array()) return std::nullopt;
  JsonWebKeySet set;
  for (const auto& item : *keys) {
    if (!item.is_object()) continue;
    JsonWebKey key;
    auto kty = string_member(item, "kty");
    if (!kty) continue;
    key.kty = *kty;
    key.kid = string_member(item, "kid").value_or("");
    key.use = string_member(item, "use").value_or("");
    key.alg = string_member(item, "alg").value_or("");
    // Keys of other types are kept without key material; is_signing_rsa_key passes over them
    // later.
    if (key.kty == "RSA") {
      auto n = string_member(item, "n");
      auto e = string_member(item, "e");
      if (!n || !e) continue;
      auto n_bytes = base64url_decode(*n);
      auto e_bytes = base64url_decode(*e);
      if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) continue;
      key.n = std::move(*n_bytes);
      key.e = std::move(*e_bytes);
    }
    set.keys.push_back(std::move(key));
  }
  return set;
}

std::string_view id_token_failure_reason(IdTokenFailure failure) {
  switch (failure) {
    case IdTokenFailure::Expired: return "expired";
    case IdTokenFailure::InvalidAudience: return "invalid_audience";
    case IdTokenFailure::InvalidAuthContext: return "invalid_auth_context";
    case IdTokenFailure::InvalidAuthTime: return "invalid_auth_time";
    case IdTokenFailure::InvalidIssuer: return "invalid_issuer";
    case IdTokenFailure::InvalidNonce: return "invalid_nonce";
    case IdTokenFailure::InvalidSubject: return "invalid_subject";
    case IdTokenFailure::InvalidSignature: return "invalid_signature";
    case IdTokenFailure::UnsupportedClaims: return "unsupported_claims";
    case IdTokenFailure::UnrecognizedClaimsError: return "unrecognized_claims_error";
  }
  // Reached only for a value outside the enumeration. Leaving out a default label lets compiler
  // warnings point at an enumerator without a case.
  return "unrecognized_claims_error";
}

std::expected<void, IdTokenFailure> verify_id_token(std::string_view compact,
                                                   const JsonWebKeySet& keys,
                                                   const IdTokenExpectations& expected) {
  auto fail = [](IdTokenFailure f) { return std::unexpected(f); };
  // The compact form: header.payload.signature. Five parts is an encrypted token.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept: "a..b" gives three parts, the middle one empty, and text without a dot
  // gives one.
  for (;;) {
    auto dot = compact.find('.', start);
    parts.push_back(compact.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                         : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 5) return fail(IdTokenFailure::UnsupportedClaims);
  if (parts.size() != 3) return fail(IdTokenFailure::InvalidSignature);

  auto header_bytes = base64url_decode(parts[0]);
  if (!header_bytes) return fail(IdTokenFailure::InvalidSignature);
  auto header = parse_json_strict(*header_bytes);
  if (!header || !header->is_object()) return fail(IdTokenFailure::InvalidSignature);
  // These members announce encryption, extensions the reader must understand, or nested content,
  // none of which is handled here.
  if (header->contains("enc") || header->contains("crit") || header->contains("cty"))
    return fail(IdTokenFailure::UnsupportedClaims);
  if (auto typ = header->find("typ"); typ != header->end()) {
    if (!typ->is_string() || !acceptable_type(typ->get<std::string>()))
      return fail(IdTokenFailure::UnsupportedClaims);
  }
  auto alg = string_member(*header, "alg");
  // The comparison is exact, so a token naming "none" or an HMAC algorithm stops before any key is
  // tried.
  if (!alg || *alg != "RS256") return fail(IdTokenFailure::InvalidSignature);

  // The signature, with the key the header names (or any signing RSA key when it names none).
  auto signature = base64url_decode(parts[2]);
  if (!signature || signature->empty()) return fail(IdTokenFailure::InvalidSignature);
  std::optional<std::string> kid;
  if (auto it = header->find("kid"); it != header->end()) {
    // Treating a "kid" of the wrong type as absent would open the search to every signing key, so
    // it is refused.
    if (!it->is_string()) return fail(IdTokenFailure::InvalidSignature);
    kid = it->get<std::string>();
  }
  // The signature covers the encoded text as received, dot included: parts of 4 and 6 characters
  // give the first 11. Decoding and encoding again could change those bytes.
  std::string_view signing_input = compact.substr(0, parts[0].size() + 1 + parts[1].size());
  bool verified = false;
  // The search goes on after a mismatch, since several keys may qualify. A "kid" that no key
  // carries leaves `verified` false.
  for (const auto& key : keys.keys) {
    if (!is_signing_rsa_key(key)) continue;
    if (kid && key.kid != *kid) continue;
    if (verify_rs256(key, signing_input, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return fail(IdTokenFailure::InvalidSignature);

  // From here on the content is signed by a key of the set, so the claim failures below describe a
  // genuine token.
  auto payload_bytes = base64url_decode(parts[1]);
  if (!payload_bytes) return fail(IdTokenFailure::InvalidSignature);
  auto claims = parse_json_strict(*payload_bytes);
  if (!claims || !claims->is_object()) return fail(IdTokenFailure::InvalidSignature);

  auto iss = string_member(*claims, "iss");
  // Compared byte for byte: a trailing slash on one side alone is a mismatch.
  if (!iss || *iss != expected.issuer) return fail(IdTokenFailure::InvalidIssuer);

  auto aud = claims->find("aud");
  if (aud == claims->end()) return fail(IdTokenFailure::InvalidAudience);
  std::vector<std::string> audiences;
  if (aud->is_string()) {
    audiences.push_back(aud->get<std::string>());
  } else if (aud->is_array()) {
    for (const auto& a : *aud) {
      if (!a.is_string()) return fail(IdTokenFailure::InvalidAudience);
      audiences.push_back(a.get<std::string>());
    }
  } else {
    return fail(IdTokenFailure::InvalidAudience);
  }
  // Each audience must be this client: an array of the client id and another id fails at the
  // second entry. The flag catches the empty array, which the loop would let through.
  bool has_client = false;
  for (const auto& a : audiences) {
    if (a != expected.client_id) return fail(IdTokenFailure::InvalidAudience);
    has_client = true;
  }
  if (!has_client) return fail(IdTokenFailure::InvalidAudience);

  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return fail(IdTokenFailure::UnrecognizedClaimsError);
  // There is no leeway: with an expiry of 1000, a clock at 999 passes and one at 1000 fails.
  if (expected.now_epoch_seconds >= exp->get<double>()) return fail(IdTokenFailure::Expired);

  auto nonce = string_member(*claims, "nonce");
  // Ties the token to the attempt that asked for it; a missing nonce fails in the same way as a
  // different one.
  if (!nonce || !same_digest(*nonce, expected.nonce)) return fail(IdTokenFailure::InvalidNonce);
  return {};
}

}  // namespace sarvo::google_oauth
