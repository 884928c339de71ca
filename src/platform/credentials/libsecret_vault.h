// The Linux vault: generic credential records as items of the Secret Service's default
// collection (libsecret). Each item carries the target name, the service and the user name as
// attributes, and the secret blob as its secret.
#pragma once

#include "platform/credentials/generic_credential.h"

namespace sarvo::platform::credentials {

// Connects to the Secret Service on the session bus. A locked default collection is unlocked
// through the service's own prompt; when that fails the operations report NoStorageAccess.
std::expected<std::shared_ptr<CredentialVault>, CredentialError> open_libsecret_vault();

// The opener of the Linux default store.
StoreOpener libsecret_store_opener();

}  // namespace sarvo::platform::credentials
