/*
 * Hashes text with SHA-256 and compares two texts by their digests, which always have 32 bytes, so
 * inputs of different lengths need no separate check.
 */
#include "google_oauth/digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace sarvo::google_oauth {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

bool same_digest(std::string_view a, std::string_view b) {
  Sha256Digest da = sha256(a);
  Sha256Digest db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace sarvo::google_oauth
