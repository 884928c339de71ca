/*
 * Holds the one delivery configuration in a lockable slot, with the session token kept behind a
 * credential lease. Configure checks the input, builds a new configuration and swaps it in,
 * revoking the lease it replaces; clear revokes and empties. Replies are derived from the slot
 * while its lock is held, and they carry the address and version but not the token.
 */
#include "audio_v3/recording/delivery/config/config.h"

#include "bridge/command.h"

namespace sarvo::audio_v3::recording::delivery::config {

// Fields are read in order and the first failure is returned. Only presence and type are checked
// here; the contents are judged by delivery_config_configure.
std::expected<ConfigInput, std::string> ConfigInput::from_json(const Json& j) {
  auto url = app::read_field<std::string>(j, "api_base_url");
  if (!url) return std::unexpected(url.error());
  auto token = app::read_field<std::string>(j, "session_token");
  if (!token) return std::unexpected(token.error());
  auto version = app::read_field<std::string>(j, "desktop_version");
  if (!version) return std::unexpected(version.error());
  return ConfigInput{std::move(*url), std::move(*token), std::move(*version)};
}

// Returns the guard itself, so the lock is held for as long as the caller keeps the result.
std::expected<ConfigSlot::Guard, std::string> lock_delivery_config(ConfigSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return std::unexpected(std::string(kConfigPoisoned));
  return std::move(*guard);
}

// Accepts letters, digits and . - + _ with blanks allowed only around them: "1.2.0-beta+5" passes,
// "1.2 0" and a text of blanks do not. The 64-byte limit is applied before trimming, so
// surrounding blanks count towards it.
bool is_desktop_version(std::string_view text) {
  constexpr std::size_t kMaxVersionBytes = 64;
  if (text.size() > kMaxVersionBytes) return false;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '-' && c != '+' && c != '_') return false;
  }
  return !text.empty();
}

DeliveryConfigStatus delivery_config_status_of(const std::optional<DeliveryConfig>& stored) {
  // A configuration whose lease is missing or no longer active is reported exactly like none at
  // all, even though it is still stored.
  if (!stored || !stored->lease || !credential_lease_active(*stored->lease)) return DeliveryConfigStatus{};
  return DeliveryConfigStatus{true, stored->api_base_url, stored->desktop_version, true,
                              stored->configured_at_epoch_ms};
}

std::expected<DeliveryConfigStatus, std::string> delivery_config_configure(ConfigManager& manager,
                                                                           const ConfigInput& input) {
  // All checks come before the lock and before any change, so a refused input leaves the previous
  // configuration and its lease in force.
  auto url = normalize_api_base_url(input.api_base_url);
  if (!url) return std::unexpected(std::string(kBadBaseUrl));
  // The token travels in a header of every request: never in the clear beyond this machine.
  if (!api_base_url_keeps_token_private(*url)) return std::unexpected(std::string(kInsecureBaseUrl));
  if (text::is_blank(input.session_token)) return std::unexpected(std::string(kBlankToken));
  if (text::is_blank(input.desktop_version)) return std::unexpected(std::string(kBlankVersion));
  // The version is replied and sent in a header of every request: a text that is no version
  // (a megabyte, a line break) is refused like a missing one.
  if (!is_desktop_version(input.desktop_version)) return std::unexpected(std::string(kBlankVersion));

  DeliveryConfig fresh{std::move(*url), input.desktop_version, create_credential_lease(input.session_token),
                       epoch_ms_now()};
  auto guard = lock_delivery_config(*manager.slot);
  if (!guard) return std::unexpected(guard.error());
  auto& stored = **guard;
  // The old lease is revoked before the assignment, because afterwards the slot no longer leads to
  // it.
  if (stored && stored->lease) revoke_credential_lease(*stored->lease);
  stored = std::move(fresh);
  return delivery_config_status_of(stored);
}

std::expected<DeliveryConfigStatus, std::string> delivery_config_status(ConfigManager& manager) {
  auto guard = lock_delivery_config(*manager.slot);
  if (!guard) return std::unexpected(guard.error());
  return delivery_config_status_of(**guard);
}

std::expected<DeliveryConfigStatus, std::string> delivery_config_clear(ConfigManager& manager) {
  auto guard = lock_delivery_config(*manager.slot);
  if (!guard) return std::unexpected(guard.error());
  auto& stored = **guard;
  // Clearing an empty slot is not an error; both cases answer with the default status.
  if (stored) {
    if (stored->lease) revoke_credential_lease(*stored->lease);
    stored.reset();
  }
  return DeliveryConfigStatus{};
}

}  // namespace sarvo::audio_v3::recording::delivery::config
