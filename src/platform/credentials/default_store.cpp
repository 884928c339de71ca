/*
 * Keeps one process-wide slot for the store opener; opening a store takes the opener from the
 * slot, with the libsecret one as fallback, and calls it at once.
 */
#include "platform/credentials/credential_store.h"
#include "platform/credentials/libsecret_vault.h"

namespace sarvo::platform::credentials {
namespace {
InstallSlot<StoreOpener>& opener_slot() {
  static InstallSlot<StoreOpener> slot;
  return slot;
}
}  // namespace

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_default_store() {
  return opener_slot().get([] { return libsecret_store_opener(); })();
}

StoreOpener install_store_opener(StoreOpener opener) { return opener_slot().install(std::move(opener)); }

}  // namespace sarvo::platform::credentials
