/*
 * Turns service and user pairs into vault records and secrets into UTF-16LE blobs, independently
 * of which vault stores them. The store checks its arguments and hands out entries that share its
 * vault; an entry then encodes, reads, writes or removes under a target name fixed at
 * construction. Entries cache no secret, so each get_password reads the vault again. Secret blobs
 * are wiped once used, but the text get_password returns belongs to the caller.
 */
#include "platform/credentials/generic_credential.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace sarvo::platform::credentials {

std::string_view credential_error_kind_name(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::NoEntry: return "no_entry";
    case CredentialErrorKind::NoStorageAccess: return "no_storage_access";
    case CredentialErrorKind::BadEncoding: return "bad_encoding";
    case CredentialErrorKind::BadDataFormat: return "bad_data_format";
    case CredentialErrorKind::BadStoreFormat: return "bad_store_format";
    case CredentialErrorKind::TooLong: return "too_long";
    case CredentialErrorKind::Invalid: return "invalid";
    case CredentialErrorKind::PlatformFailure: return "platform_failure";
    case CredentialErrorKind::Ambiguous: return "ambiguous";
    case CredentialErrorKind::NoDefaultStore: return "no_default_store";
    case CredentialErrorKind::NotSupportedByStore: return "not_supported_by_store";
  }
  // Reached only by a value outside the enumerators; a new kind needs its own case above.
  return "unknown";
}

std::optional<Persist> parse_persistence(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "session") return Persist::Session;
  if (lower == "local") return Persist::LocalMachine;
  if (lower == "enterprise") return Persist::Enterprise;
  return std::nullopt;
}

// User first, then service: service "app" and user "ann" give "ann.app". Changing this form would
// leave credentials already stored under the old names out of reach.
std::string target_name_for(std::string_view service, std::string_view user) {
  std::string target(user);
  target += '.';
  target += service;
  return target;
}

// Strict UTF-8 to UTF-16LE. The bytes C3 A9 give the code point 0xE9 and the blob E9 00; an empty
// secret gives an empty blob.
std::expected<std::vector<uint8_t>, CredentialError> encode_secret(std::string_view utf8) {
  std::vector<char16_t> units;
  // UTF-16 never needs more units than UTF-8 has bytes, so the vector does not reallocate and
  // leave stray copies of the secret behind.
  units.reserve(utf8.size());
  auto invalid = [] {
    return std::unexpected(CredentialError{CredentialErrorKind::Invalid, "secret is not UTF-8"});
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b0 = static_cast<uint8_t>(utf8[i]);
    char32_t cp;
    int extra;
    if (b0 < 0x80) cp = b0, extra = 0;
    else if ((b0 & 0xE0) == 0xC0) cp = b0 & 0x1F, extra = 1;
    else if ((b0 & 0xF0) == 0xE0) cp = b0 & 0x0F, extra = 2;
    else if ((b0 & 0xF8) == 0xF0) cp = b0 & 0x07, extra = 3;
    else return invalid();
    // The last byte of the sequence sits at i + extra, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + extra >= utf8.size()) return invalid();
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<uint8_t>(utf8[i + k]);
      if ((b & 0xC0) != 0x80) return invalid();
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values beyond
    // Unicode and encoded surrogates.
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
    i += extra + 1;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 becomes 0xF600, whose high ten bits 0x3D give D83D
      // and low ten bits 0x200 give DE00.
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    // Each unit takes two bytes, so with the 2560-byte limit 1280 units still fit. Testing inside
    // the loop stops a huge input early.
    if (units.size() * 2 > max_secret_blob_bytes) {
      std::fill(units.begin(), units.end(), 0);
      return std::unexpected(CredentialError{CredentialErrorKind::TooLong, "secret too long"});
    }
  }
  std::vector<uint8_t> blob;
  blob.reserve(units.size() * 2);
  for (char16_t u : units) {
    blob.push_back(static_cast<uint8_t>(u & 0xFF));
    blob.push_back(static_cast<uint8_t>(u >> 8));
  }
  std::fill(units.begin(), units.end(), 0);
  return blob;
}

// The inverse of encode_secret. An odd byte count or an unpaired surrogate is BadEncoding, and
// text decoded so far is wiped before the error is returned.
std::expected<std::string, CredentialError> decode_secret(std::span<const uint8_t> blob) {
  auto bad = [] {
    return std::unexpected(
        CredentialError{CredentialErrorKind::BadEncoding, "secret is not valid UTF-16"});
  };
  if (blob.size() % 2 != 0) return bad();
  std::string out;
  out.reserve(blob.size());
  std::size_t n = blob.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>(blob[2 * k] | (static_cast<char16_t>(blob[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < n; ++k) {
    char32_t cp = unit(k);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (k + 1 >= n) return wipe(out), bad();
      char32_t low = unit(k + 1);
      if (low < 0xDC00 || low > 0xDFFF) return wipe(out), bad();
      // Rejoins the pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment skips the low unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++k;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return wipe(out), bad();
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

void wipe(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
  // zeroing must precede clear(), after which the size is 0.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

namespace {

class VaultEntry : public CredentialEntry {
 public:
  VaultEntry(std::shared_ptr<CredentialVault> vault, std::string service, std::string user,
             Persist persist)
      : vault_(std::move(vault)), target_(target_name_for(service, user)),
        service_(std::move(service)), user_(std::move(user)), persist_(persist) {}

  std::expected<std::string, CredentialError> get_password() override {
    auto record = vault_->read(target_);
    if (!record) return std::unexpected(record.error());
    // The blob is wiped whether or not decoding succeeded.
    auto text = decode_secret(record->blob);
    wipe(record->blob);
    return text;
  }

  std::expected<void, CredentialError> set_password(std::string_view secret) override {
    // Encoding comes first, so an invalid or too long secret fails before the vault is touched.
    auto blob = encode_secret(secret);
    if (!blob) return std::unexpected(blob.error());
    GenericCredential record;
    record.target_name = target_;
    record.service = service_;
    record.user_name = user_;
    record.persist = persist_;
    // Overwriting keeps the user name, comment and alias of the record already there; the
    // persistence still comes from this entry.
    if (auto existing = vault_->read(target_)) {
      record.user_name = existing->user_name;
      record.comment = existing->comment;
      record.target_alias = existing->target_alias;
      wipe(existing->blob);
    }
    record.blob = std::move(*blob);
    auto written = vault_->write(record);
    wipe(record.blob);
    return written;
  }

  std::expected<void, CredentialError> delete_credential() override {
    return vault_->remove(target_);
  }

 private:
  std::shared_ptr<CredentialVault> vault_;
  // Must stay declared before service_ and user_: members are initialised in declaration order,
  // and the target name is built from the constructor's arguments before they are moved from.
  std::string target_;
  std::string service_;
  std::string user_;
  Persist persist_;
};

}  // namespace

// Only checks the arguments and never contacts the vault, so a missing credential shows up on the
// entry's first read. The entry shares ownership of the vault and may outlive the store.
std::expected<std::unique_ptr<CredentialEntry>, CredentialError> VaultCredentialStore::create_entry(
    std::string_view service, std::string_view user, const EntryModifiers& modifiers) {
  if (service.empty() || user.empty())
    return std::unexpected(CredentialError{CredentialErrorKind::Invalid, "empty service or user"});
  auto persist = parse_persistence(modifiers.persistence);
  if (!persist)
    return std::unexpected(CredentialError{CredentialErrorKind::Invalid, "unknown persistence"});
  return std::make_unique<VaultEntry>(vault_, std::string(service), std::string(user), *persist);
}

}  // namespace sarvo::platform::credentials
