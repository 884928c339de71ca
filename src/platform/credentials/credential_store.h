// What the program needs of the system's credential store: entries named by a service and a user
// name, each holding one text secret that can be read, written and deleted. The Linux backend
// keeps generic credential records in the Secret Service (libsecret); tests use the in-memory
// vault of memory_vault.h.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/install_slot.h"

namespace sarvo::platform::credentials {

enum class CredentialErrorKind {
  NoEntry,              // no such credential
  NoStorageAccess,      // the store refused access (locked, or no session to unlock it)
  BadEncoding,          // a secret that is not valid text in the expected encoding
  BadDataFormat,        // a secret whose format is not what the store expects
  BadStoreFormat,       // a store whose own format is not what it expects
  TooLong,              // a value too long for the platform
  Invalid,              // an invalid parameter
  PlatformFailure,      // any other failure of the platform's calls
  Ambiguous,            // more than one credential matches
  NoDefaultStore,       // there is no store to open
  NotSupportedByStore,  // the store cannot do this
};

struct CredentialError {
  CredentialErrorKind kind;
  // The platform's own words, for diagnosis only: never shown or logged by the session store.
  std::string detail;
};

std::string_view credential_error_kind_name(CredentialErrorKind kind);

struct EntryModifiers {
  std::string persistence = "Local";  // "Session", "Local" or "Enterprise", any case
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual std::expected<std::string, CredentialError> get_password() = 0;
  virtual std::expected<void, CredentialError> set_password(std::string_view secret) = 0;
  virtual std::expected<void, CredentialError> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::unique_ptr<CredentialEntry>, CredentialError> create_entry(
      std::string_view service, std::string_view user, const EntryModifiers& modifiers) = 0;
};

using StoreOpener = std::function<std::expected<std::unique_ptr<CredentialStore>, CredentialError>()>;

// Opens the process's default store: the platform's (the Secret Service on Linux) unless a test
// installed another opener.
std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_default_store();

// Installs the opener of the default store for the whole process (an empty function: back to the
// platform's); returns the previous installed opener.
StoreOpener install_store_opener(StoreOpener opener);

// Installs an opener for the lifetime of the object (tests).
using ScopedStoreOpener = ScopedInstall<StoreOpener, &install_store_opener>;

}  // namespace sarvo::platform::credentials
