/*
 * Loads, writes and deletes the session token of an approved origin in the system's credential
 * store. The two blocking functions are the full paths: they take the process-wide lock, check the
 * token, open the origin's entry and act on it. The smaller functions take no lock themselves.
 * Failures of the credential store are mapped to a small set of codes, and each error is logged at
 * the moment it is made.
 */
#include "session_credentials/session_store.h"

#include "platform/credentials/generic_credential.h"
#include "session_credentials/origins.h"
#include "support/log.h"
#include "support/text.h"

namespace sarvo::session_credentials {

using platform::credentials::CredentialError;
using platform::credentials::CredentialErrorKind;

namespace {
struct Pair {
  const char* code;
  const char* message;
};
// StorageUnavailable leaves the switch and shares the final return, which also gives a result for
// a value outside the enumeration.
Pair pair_of(SessionCredentialsErrorCode code) {
  switch (code) {
    case SessionCredentialsErrorCode::InvalidApiOrigin:
      return {"invalid_api_origin", "Native session storage requires an approved API origin."};
    case SessionCredentialsErrorCode::InvalidSessionToken:
      return {"invalid_session_token",
              "Native session storage requires a non-empty session token without control "
              "characters."};
    case SessionCredentialsErrorCode::StorageAccessDenied:
      return {"storage_access_denied", "Access to native session storage was denied."};
    case SessionCredentialsErrorCode::StorageCorrupted:
      return {"storage_corrupted", "Native session storage contains invalid data."};
    case SessionCredentialsErrorCode::StorageUnavailable:
      break;
  }
  return {"storage_unavailable", "Native session storage is unavailable."};
}
}  // namespace

SessionCredentialsError make_session_credentials_error(SessionCredentialsErrorCode code) {
  Pair pair = pair_of(code);
  // Only the code is logged. Because building an error writes this line, pass an existing error on
  // instead of making it again, or one failure shows up twice.
  log::warn(log_target, "Native session storage failed: {}", pair.code);
  return SessionCredentialsError{pair.code, pair.message};
}

Json serialize_session_credentials_error(const SessionCredentialsError& error) {
  Json object = Json::object();
  object["code"] = error.code;
  object["message"] = error.message;
  return object;
}

std::expected<void, SessionCredentialsError> validate_session_token(
    const std::optional<std::string>& token) {
  // An absent token is legal in both directions: on load it means nothing is stored, on store it
  // asks for deletion.
  if (!token) return {};
  if (text::is_blank(*token) || text::has_control_character(*token))
    return std::unexpected(
        make_session_credentials_error(SessionCredentialsErrorCode::InvalidSessionToken));
  return {};
}

SessionCredentialsError map_credential_store_error(const CredentialError& error) {
  switch (error.kind) {
    case CredentialErrorKind::NoStorageAccess:
      return make_session_credentials_error(SessionCredentialsErrorCode::StorageAccessDenied);
    case CredentialErrorKind::BadEncoding:
    case CredentialErrorKind::BadDataFormat:
    case CredentialErrorKind::BadStoreFormat:
      return make_session_credentials_error(SessionCredentialsErrorCode::StorageCorrupted);
    // NoEntry would land here as unavailable, so callers for which a missing entry is normal must
    // test for it before mapping.
    default:
      return make_session_credentials_error(SessionCredentialsErrorCode::StorageUnavailable);
  }
}

std::expected<std::unique_ptr<platform::credentials::CredentialEntry>, SessionCredentialsError>
session_entry_for_origin(std::string_view api_origin) {
  // The origin is checked before the credential store is opened, so an unapproved one never
  // reaches it. The service name is the same for all origins; the origin itself tells the entries
  // apart.
  if (!is_approved_api_origin(api_origin))
    return std::unexpected(
        make_session_credentials_error(SessionCredentialsErrorCode::InvalidApiOrigin));
  auto store = platform::credentials::open_default_store();
  if (!store) return std::unexpected(map_credential_store_error(store.error()));
  auto entry = (*store)->create_entry(session_service_name, api_origin,
                                      platform::credentials::EntryModifiers{"Local"});
  if (!entry) return std::unexpected(map_credential_store_error(entry.error()));
  return std::move(*entry);
}

std::expected<std::optional<std::string>, SessionCredentialsError> load_session_token(
    platform::credentials::CredentialEntry& entry) {
  auto secret = entry.get_password();
  if (!secret) {
    // A missing entry becomes a successful empty result, so the caller can tell "no token" from a
    // failed read.
    if (secret.error().kind == CredentialErrorKind::NoEntry) return std::optional<std::string>{};
    return std::unexpected(map_credential_store_error(secret.error()));
  }
  return std::optional<std::string>(std::move(*secret));
}

std::expected<void, SessionCredentialsError> write_session_token(
    platform::credentials::CredentialEntry& entry, const std::optional<std::string>& token) {
  if (token) {
    auto written = entry.set_password(*token);
    if (!written) return std::unexpected(map_credential_store_error(written.error()));
    return {};
  }
  auto deleted = entry.delete_credential();
  // Deleting an entry that does not exist counts as success, so clearing the token twice gives the
  // same result as clearing it once.
  if (!deleted && deleted.error().kind != CredentialErrorKind::NoEntry)
    return std::unexpected(map_credential_store_error(deleted.error()));
  return {};
}

Mutex<std::monostate>& storage_lock() {
  // Created on first use; the language makes that initialisation safe when several threads arrive
  // together.
  static Mutex<std::monostate> lock;
  return lock;
}

std::expected<std::optional<std::string>, SessionCredentialsError> load_session_token_blocking(
    std::string_view api_origin) {
  auto guard = storage_lock().lock();
  if (!guard)
    return std::unexpected(
        make_session_credentials_error(SessionCredentialsErrorCode::StorageUnavailable));
  auto entry = session_entry_for_origin(api_origin);
  if (!entry) return std::unexpected(entry.error());
  auto token = load_session_token(**entry);
  if (!token) return std::unexpected(token.error());
  // What comes out of the store is held to the same rule as what goes in. A stored text of spaces
  // only is wiped from memory and reported as invalid_session_token, not as storage_corrupted; the
  // stored entry itself is not removed.
  if (auto valid = validate_session_token(*token); !valid) {
    if (*token) platform::credentials::wipe(**token);
    return std::unexpected(valid.error());
  }
  return token;
}

std::expected<void, SessionCredentialsError> store_session_token_blocking(
    std::string_view api_origin, const std::optional<std::string>& token) {
  auto guard = storage_lock().lock();
  if (!guard)
    return std::unexpected(
        make_session_credentials_error(SessionCredentialsErrorCode::StorageUnavailable));
  // Checked before the entry is opened, so a bad token leaves the stored one as it was. A blank
  // text is refused here and not taken as a request to delete; only an absent token does that. If
  // token and origin are both bad, the token error is the one returned.
  if (auto valid = validate_session_token(token); !valid) return std::unexpected(valid.error());
  auto entry = session_entry_for_origin(api_origin);
  if (!entry) return std::unexpected(entry.error());
  return write_session_token(**entry, token);
}

}  // namespace sarvo::session_credentials
