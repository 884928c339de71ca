// The session token of each approved service origin in the system's credential store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/credentials/credential_store.h"
#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::session_credentials {

inline constexpr std::string_view session_service_name = "app.korvane.desktop.session.v1";
inline constexpr std::string_view log_target = "sarvo_desktop_lib::session_credentials";

enum class SessionCredentialsErrorCode {
  InvalidApiOrigin,
  InvalidSessionToken,
  StorageAccessDenied,
  StorageCorrupted,
  StorageUnavailable,
};

struct SessionCredentialsError {
  std::string code;
  std::string message;
  bool operator==(const SessionCredentialsError&) const = default;
};

// The error of `code`, logged once at Warn ("Native session storage failed: {code}").
SessionCredentialsError make_session_credentials_error(SessionCredentialsErrorCode code);

// {"code": ..., "message": ...}, keys in this order.
Json serialize_session_credentials_error(const SessionCredentialsError& error);

// No token passes; a blank text or one with a control character anywhere fails.
std::expected<void, SessionCredentialsError> validate_session_token(
    const std::optional<std::string>& token);

// The store's entry for an approved origin (opened afresh on every call).
std::expected<std::unique_ptr<platform::credentials::CredentialEntry>, SessionCredentialsError>
session_entry_for_origin(std::string_view api_origin);

std::expected<std::optional<std::string>, SessionCredentialsError> load_session_token(
    platform::credentials::CredentialEntry& entry);
std::expected<void, SessionCredentialsError> write_session_token(
    platform::credentials::CredentialEntry& entry, const std::optional<std::string>& token);

SessionCredentialsError map_credential_store_error(const platform::credentials::CredentialError& error);

// The blocking bodies of the two commands; each holds the process-wide storage lock throughout.
std::expected<std::optional<std::string>, SessionCredentialsError> load_session_token_blocking(
    std::string_view api_origin);
std::expected<void, SessionCredentialsError> store_session_token_blocking(
    std::string_view api_origin, const std::optional<std::string>& token);

// The lock that serialises every load and store of the process (it guards no data).
Mutex<std::monostate>& storage_lock();

}  // namespace sarvo::session_credentials
