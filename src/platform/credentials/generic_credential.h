// Generic credential records: the layout that the platform keeps for each entry, and the rules
// shared by every backend (target name, secret encoding, the size limit, persistence names).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials/credential_store.h"

namespace sarvo::platform::credentials {

enum class Persist : uint32_t { Session = 1, LocalMachine = 2, Enterprise = 3 };

// "session", "local", "enterprise", compared without regard to case.
std::optional<Persist> parse_persistence(std::string_view name);

// The largest secret blob a record may hold: 2,560 bytes, that is 1,280 UTF-16 code units.
inline constexpr std::size_t max_secret_blob_bytes = 2560;

struct GenericCredential {
  std::string target_name;  // user + "." + service
  std::string service;      // kept beside the target where the platform can search by it
  std::string user_name;
  std::string comment;
  std::string target_alias;
  Persist persist = Persist::LocalMachine;
  std::vector<uint8_t> blob;  // the secret as UTF-16 code units, little-endian, no terminator
};

std::string target_name_for(std::string_view service, std::string_view user);

// UTF-8 text to the secret blob; TooLong beyond the limit, Invalid for malformed UTF-8.
std::expected<std::vector<uint8_t>, CredentialError> encode_secret(std::string_view utf8);
// The secret blob back to UTF-8; BadEncoding for an odd length or unpaired surrogates.
std::expected<std::string, CredentialError> decode_secret(std::span<const uint8_t> blob);

// Overwrites memory that held a secret.
void wipe(std::string& text);
void wipe(std::vector<uint8_t>& bytes);

// Where a backend keeps its records, by target name.
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  virtual std::expected<GenericCredential, CredentialError> read(std::string_view target_name) = 0;
  // Creates the record or replaces the one of the same target name in place.
  virtual std::expected<void, CredentialError> write(const GenericCredential& record) = 0;
  virtual std::expected<void, CredentialError> remove(std::string_view target_name) = 0;
};

// A credential store over a vault: entries read, write and delete generic credential records.
class VaultCredentialStore : public CredentialStore {
 public:
  explicit VaultCredentialStore(std::shared_ptr<CredentialVault> vault) : vault_(std::move(vault)) {}
  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> create_entry(
      std::string_view service, std::string_view user, const EntryModifiers& modifiers) override;

 private:
  std::shared_ptr<CredentialVault> vault_;
};

}  // namespace sarvo::platform::credentials
