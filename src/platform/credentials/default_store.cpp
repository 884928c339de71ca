#include <mutex>

#include "platform/credentials/credential_store.h"

namespace sarvo::platform::credentials {
namespace {
std::mutex opener_mutex;
StoreOpener& current_opener() {
  static StoreOpener opener;
  return opener;
}
}  // namespace

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_default_store() {
  StoreOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = current_opener();
  }
  if (!opener) opener = system_store_opener();
  return opener();
}

void set_default_store_opener(StoreOpener opener) {
  std::lock_guard lock(opener_mutex);
  current_opener() = std::move(opener);
}

}  // namespace sarvo::platform::credentials
